// Picture generation tasks and the pictures they make. The subject name steers a task:
// "[fail]" / "[fail-silent]" end failed (with / without a message), "[stuck]" never finishes,
// "[text]" answers a text page as the picture, "[foreign]" a plain-http address elsewhere,
// "[none]" no address; anything else succeeds on the second poll.

import { Failure, raw } from '../kit';
import { type StandinContext } from '../server';

/** Every picture the stand-in makes: a red card that says it is a stand-in ("示例"). */
export const STANDIN_PICTURE_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="30" height="40"><rect width="30" height="40" fill="#c33"/>' +
  '<text x="15" y="24" font-size="9" text-anchor="middle" fill="#fff">示例</text></svg>';

interface Task {
  id: string;
  subject: string;
  polls: number;
  body: Record<string, unknown>;
}

export function register(ctx: StandinContext): void {
  const tasks = new Map<string, Task>();
  ctx.shared.set('portraitTasks', tasks);
  let next = 1;

  ctx.post(
    '/api/v1/image/portrait',
    (req) => {
      const body = (req.body ?? {}) as Record<string, unknown>;
      if (typeof body.prompt !== 'string' || !body.prompt) throw new Failure(4000, 'prompt 不能为空');
      const id = `pt-${next++}`;
      tasks.set(id, { id, subject: String(body.subjectName ?? ''), polls: 0, body });
      return { taskId: id };
    },
    { auth: 'required' },
  );

  ctx.get(
    '/api/v1/image/portrait/:taskId',
    (req) => {
      const t = tasks.get(req.params.taskId!);
      if (!t) throw new Failure(4040);
      t.polls++;
      if (t.subject.includes('[stuck]') || t.polls < 2)
        return { taskStatus: 'processing', statusMsg: '', imageUrls: [] };
      if (t.subject.includes('[fail]'))
        return { taskStatus: 'failed', statusMsg: '参考图不合规', imageUrls: [] };
      if (t.subject.includes('[fail-silent]')) return { taskStatus: 'failed', imageUrls: [] };
      const url = t.subject.includes('[text]')
        ? `/media/portrait/${t.id}.html`
        : t.subject.includes('[foreign]')
          ? `http://198.51.100.7/media/${t.id}.png`
          : t.subject.includes('[none]')
            ? null
            : `/media/portrait/${t.id}.svg`;
      return { taskStatus: 'succeed', statusMsg: '', imageUrls: url ? [url] : [] };
    },
    { auth: 'required' },
  );

  ctx.get(
    '/media/portrait/:file',
    (req) => {
      const file = req.params.file!;
      if (file.endsWith('.svg')) return raw(200, STANDIN_PICTURE_SVG, 'image/svg+xml');
      return raw(200, '<html><body>链接已过期</body></html>', 'text/html; charset=utf-8');
    },
    { signed: false },
  );
}
