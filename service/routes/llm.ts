// Language-model chat: each kind of call the client makes gets an example answer in the shape its
// reader expects, built from the text sent (../exampleReplies); a call of another kind gets the
// last user message back, marked as an example reply; a scripted rule (../scripting/llm.ts)
// answers before either. A call with `billChars` is charged as the capabilities' text pricing
// quotes it.

import { DEFAULT_TEXT_PRICING, creditsForChars, type TextPricing } from '@quorix/shared/textPricing';
import { exampleReply } from '../exampleReplies.js';
import {
  bodyOf,
  DROP_CONNECTION,
  Failure,
  fail,
  post,
  type Reply,
  type RouteTable,
  type ServiceContext,
  type TokenRecord,
} from '../context.js';
import { creditLedger, type CreditLedger } from './credits.js';

export interface ScriptRule {
  match: string;
  content?: string;
  code?: number;
  message?: string;
  drop?: boolean;
  delayMs?: number;
  /** Answers left; null for no limit. */
  left: number | null;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function parseScript(body: unknown): ScriptRule[] {
  if (!Array.isArray(body)) throw new Failure(4000, '脚本必须是规则列表', 400);
  return body.map((raw, i) => {
    const r = (raw ?? {}) as Record<string, unknown>;
    const where = `第 ${i + 1} 条规则`;
    if (typeof r.match !== 'string' || !r.match) throw new Failure(4000, `${where}缺少 match`, 400);
    const answers =
      Number(typeof r.content === 'string') + Number(typeof r.code === 'number') + Number(r.drop === true);
    if (answers !== 1) throw new Failure(4000, `${where}须给出 content、code 或 drop 之一`, 400);
    const times = r.times === undefined ? null : Number(r.times);
    if (times !== null && !(Number.isInteger(times) && times > 0))
      throw new Failure(4000, `${where}的 times 须为正整数`, 400);
    const delayMs = r.delayMs === undefined ? 0 : Number(r.delayMs);
    if (!(Number.isFinite(delayMs) && delayMs >= 0)) throw new Failure(4000, `${where}的 delayMs 无效`, 400);
    return {
      match: r.match,
      content: typeof r.content === 'string' ? r.content : undefined,
      code: typeof r.code === 'number' ? r.code : undefined,
      message: typeof r.message === 'string' ? r.message : undefined,
      drop: r.drop === true,
      delayMs,
      left: times,
    };
  });
}

/** The text pricing the capabilities answer with (tests may change it), else the built-in one. */
export function textPricingOf(capabilities: Record<string, unknown>): TextPricing {
  const p = (capabilities as { llmTextPricing?: unknown }).llmTextPricing as TextPricing | undefined;
  return p && Array.isArray(p.tiers) && p.tail ? p : DEFAULT_TEXT_PRICING;
}

/** The chat desk: its script and the charges of billed calls. */
export class ChatDesk {
  script: ScriptRule[] = [];

  constructor(
    private readonly ledger: CreditLedger,
    /** The capabilities as they stand (the pricing is read at each call). */
    private readonly capabilities: () => Record<string, unknown>,
  ) {}

  /** Answers a chat ({messages, billChars?}) of `user` (none: not charged). */
  async chat(b: Record<string, unknown>, user: TokenRecord | null): Promise<Reply | Record<string, unknown>> {
    const messages = Array.isArray(b.messages)
      ? (b.messages as Array<{ role?: unknown; content?: unknown }>)
      : [];
    if (messages.length === 0) return fail(4000, 'messages 不能为空', 400);
    const lastUser = [...messages].reverse().find((m) => m.role === 'user');
    const billChars = typeof b.billChars === 'number' ? b.billChars : null;
    // Charged as the pricing of the capabilities quotes it.
    const credits = billChars !== null ? creditsForChars(textPricingOf(this.capabilities()), billChars) : 0;
    const texts = messages.map((m) => String(m?.content ?? ''));
    const rule = this.script.find((r) => r.left !== 0 && texts.some((t) => t.includes(r.match)));
    let content =
      exampleReply(texts.map((t, i) => ({ role: String(messages[i]?.role ?? ''), content: t }))) ??
      '示例回声：' + String(lastUser?.content ?? '');
    if (rule) {
      if (rule.left !== null) rule.left -= 1;
      if (rule.delayMs) await sleep(rule.delayMs);
      if (rule.drop) return DROP_CONNECTION;
      if (rule.code !== undefined) return fail(rule.code, rule.message);
      content = rule.content!;
    }
    if (credits > 0 && user) this.ledger.charge(user.userId, credits, '文本 AI（按字数计）', 'llm');
    return { content, credits, charged: credits > 0, billChars };
  }
}

export function chatDesk(ctx: ServiceContext): ChatDesk {
  return new ChatDesk(ctx.model(creditLedger), () => ctx.capabilities);
}

export function llmRoutes(desk: ChatDesk): RouteTable {
  return {
    chat: post('/api/v1/llm/chat', (req) => desk.chat(bodyOf(req), req.user), { auth: 'optional' }),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => llmRoutes(ctx.model(chatDesk));
