// Language-model chat: a canned answer built from the last user message, marked as a stand-in reply.

import { fail, type StandinContext } from '../server';

export function register(ctx: StandinContext): void {
  ctx.post(
    '/api/v1/llm/chat',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const messages = Array.isArray(b.messages)
        ? (b.messages as Array<{ role?: unknown; content?: unknown }>)
        : [];
      if (messages.length === 0) return fail(4000, 'messages 不能为空', 400);
      const lastUser = [...messages].reverse().find((m) => m.role === 'user');
      const billChars = typeof b.billChars === 'number' ? b.billChars : null;
      const credits = billChars !== null && billChars > 1000 ? 1 : 0;
      return {
        content: '示例回声：' + String(lastUser?.content ?? ''),
        credits,
        charged: credits > 0,
        billChars,
      };
    },
    { auth: 'optional' },
  );
}
