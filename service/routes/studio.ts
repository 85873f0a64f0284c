// The video studio: options (a 5/10 s and a 2/3 s model), price quotes, generation tasks, the
// members' works (studio tasks and the clips of render jobs) and their deletion.
//
// Control channel:
//   POST /__standin/studio/works   {userId?, items: [partial work records]}: puts finished works in
//                                  place (newest first), for pages that list them
//
// A task moves one step on each read: submitted, processing, then succeed (a real clip under
// /media/studio/<taskId>.mp4 of the asked length and ratio: 9:16 360 x 640, 1:1 480 x 480, 16:9
// 640 x 360) or failed. Markers in the prompt script it: "[fail:<text>]" ends it failed with that
// text (the credits go back), "[fail]" failed without a text, "[stuck]" keeps it processing.
// The options also list a model that cannot be had (its supplier's second one).
//
// Finished pictures of the portrait routes are image works of the same list (include=image).
// POST /api/v1/standin/studio/works {userId, works: [fields]} (unsigned) seeds work records for a
// member, newest first as given; a finished video without an address gets a real clip
// (/media/clips/s<shotIndex or 1>-<seconds or 2>s.mp4).
//
// Test control (unsigned):
//   POST /api/v1/standin/studio/options  {charge?, priceSource?, defaultModel?}: fields laid over the options
//        answer until the next reset ({} puts the usual answer back).

import { Failure } from '../kit';
import { isList, KeptMap, keptMaps, type StandinContext, type StandinRequest } from '../context';
import { creditLedger } from './credits';
import { clipMaker } from './media';

export interface StandinQuality {
  key: string;
  label: string;
  creditsPerSecond: number;
  default: boolean;
}

export interface StandinModel {
  key: string;
  label: string;
  supplierCode: string;
  qualities: StandinQuality[];
  durations: number[];
  nativeAudio: boolean;
  recommended: boolean;
}

export const STANDIN_MODELS: StandinModel[] = [
  {
    key: 'standin-std',
    label: '示例标准版',
    supplierCode: 'standin-a',
    qualities: [
      { key: 'std', label: '标准', creditsPerSecond: 2, default: true },
      { key: 'hd', label: '高清', creditsPerSecond: 3, default: false },
    ],
    durations: [5, 10],
    nativeAudio: true,
    recommended: true,
  },
  {
    key: 'standin-fast',
    label: '示例快速版',
    supplierCode: 'standin-b',
    qualities: [{ key: 'std', label: '标准', creditsPerSecond: 1, default: true }],
    durations: [2, 3],
    nativeAudio: false,
    recommended: false,
  },
];

/** Listed in the options as unavailable; it has no price, so it cannot be quoted or ordered. */
export const UNAVAILABLE_MODEL = {
  key: 'standin-cine',
  label: '示例电影版',
  supplierCode: 'standin-b',
  qualities: [{ key: 'std', label: '标准', creditsPerSecond: 6, default: true }],
  durations: [5],
  nativeAudio: true,
  recommended: false,
  creditsPerSecond: 6,
  available: false,
  unavailableReason: '示例维护中，暂不可用',
};

/** The clip size of a ratio. */
export function clipSizeOf(ratio: unknown): { width: number; height: number } {
  if (ratio === '1:1') return { width: 480, height: 480 };
  if (ratio === '16:9') return { width: 640, height: 360 };
  return { width: 360, height: 640 };
}

export interface StandinPrice {
  model: StandinModel;
  quality: StandinQuality;
  /** The billed length: the model's shortest duration that holds the asked one, else its longest. */
  seconds: number;
  /** Credits of one clip. */
  credits: number;
}

/** The price of one clip (no length: the model's shortest); 4000 for an unknown model, quality or length. */
export function priceOf(modelKey: unknown, qualityKey: unknown, seconds: unknown): StandinPrice {
  const model = STANDIN_MODELS.find((m) => m.key === modelKey);
  if (!model) throw new Failure(4000, `不认识的型号：${String(modelKey)}`);
  const quality =
    qualityKey === undefined || qualityKey === null || qualityKey === ''
      ? model.qualities.find((q) => q.default)!
      : model.qualities.find((q) => q.key === qualityKey);
  if (!quality) throw new Failure(4000, `型号 ${model.key} 没有清晰度 ${String(qualityKey)}`);
  const asked =
    seconds === undefined || seconds === null || seconds === 0 ? model.durations[0]! : Number(seconds);
  if (!Number.isInteger(asked) || asked <= 0 || asked > 60) throw new Failure(4000, '秒数必须是 1~60 的整数');
  const billed = model.durations.find((d) => d >= asked) ?? model.durations[model.durations.length - 1]!;
  return { model, quality, seconds: billed, credits: Math.ceil(billed * quality.creditsPerSecond) };
}

/** A member's works, newest first: studio tasks and render-job clips (records as answered). */
export type WorksStore = Map<string, Record<string, unknown>[]>;

export function worksStore(ctx: StandinContext): WorksStore {
  let store = ctx.shared.get('studioWorks') as WorksStore | undefined;
  if (!store) {
    const made = (store = new KeptMap<Record<string, unknown>[]>(isList));
    ctx.shared.set('studioWorks', made);
    ctx.onReset(() => made.clear());
    ctx.keep('works', keptMaps({ byMember: made }));
  }
  return store;
}

export function worksOf(store: WorksStore, userId: string): Record<string, unknown>[] {
  let list = store.get(userId);
  if (!list) store.set(userId, (list = []));
  return list;
}

/** Puts `item` in place of the work with its task id, or first when it is new. */
export function upsertWork(store: WorksStore, userId: string, item: Record<string, unknown>): void {
  const list = worksOf(store, userId);
  const at = list.findIndex((w) => w.taskId === item.taskId);
  if (at >= 0) list[at] = item;
  else list.unshift(item);
}

/** The text of a "[fail:<text>]" marker, or null. */
export function failMarker(prompt: string): string | null {
  const m = /\[fail:([^\]]*)\]/.exec(prompt);
  return m ? m[1]!.trim() || '上游渲染失败' : null;
}

/** A work record with every field a reader looks at, blank unless given. */
export function workRecord(fields: Record<string, unknown>): Record<string, unknown> {
  return {
    taskId: '',
    kind: 'video',
    taskStatus: 'submitted',
    title: '',
    prompt: '',
    shots: [],
    shotIndex: 0,
    shotPart: 0,
    videoUrl: '',
    localVideoUrl: '',
    downloadUrl: '',
    localDownloadUrl: '',
    bookTitle: '',
    chapterNo: 0,
    chapterTitle: '',
    subjects: [],
    shotMode: 'single',
    shotCount: 1,
    seconds: 0,
    duration: 0,
    ratio: '9:16',
    modelLabel: '',
    qualityLabel: '',
    supplierCode: '',
    credits: 0,
    refunded: false,
    archiveState: 'ready',
    externalFrom: '',
    externalJobId: '',
    error: '',
    createdAt: Date.now(),
    ...fields,
  };
}

function text(v: unknown): string {
  return typeof v === 'string' ? v.trim() : '';
}

export function register(ctx: StandinContext): void {
  const ledger = creditLedger(ctx);
  const works = worksStore(ctx);
  const clips = clipMaker(ctx);
  /** Task id -> owner and read count, for the studio's own tasks. */
  const tasks = new KeptMap<{ userId: string }>();
  let next = 1;
  let optionsOverlay: Record<string, unknown> = {};
  ctx.onReset(() => {
    tasks.clear();
    optionsOverlay = {};
  });
  ctx.keep(
    'studioTasks',
    keptMaps(
      { tasks },
      {
        save: () => ({ next }),
        load: (rows) => (next = Number(rows.next ?? 1)),
      },
    ),
  );

  const own = (req: StandinRequest, taskId: string) => {
    const item = worksOf(works, req.user!.userId).find((w) => w.taskId === taskId);
    if (!item) throw new Failure(4040);
    return item;
  };

  ctx.get(
    '/api/v1/studio/options',
    (req) => {
      const def = STANDIN_MODELS[0]!;
      return {
        models: [
          ...STANDIN_MODELS.map((m) => ({
            ...m,
            creditsPerSecond: m.qualities.find((q) => q.default)!.creditsPerSecond,
            available: true,
            unavailableReason: '',
          })),
          UNAVAILABLE_MODEL,
        ],
        suppliers: ['standin-a', 'standin-b'].map((code) => {
          const models = [...STANDIN_MODELS, UNAVAILABLE_MODEL].filter((m) => m.supplierCode === code);
          return {
            code,
            label: `示例厂商 ${code.slice(-1).toUpperCase()}`,
            recommended: models[0]!.key,
            count: models.length,
          };
        }),
        defaults: { model: def.key, quality: 'std', duration: 5, ratio: '9:16' },
        defaultModel: def.key,
        defaultQuality: 'std',
        defaultDuration: 5,
        defaultRatio: '9:16',
        ratios: ['9:16', '16:9', '1:1'],
        limits: { maxCount: 4, maxShotPromptLen: 512, maxPromptLen: 2000, maxInflight: 3 },
        maxCount: 4,
        maxShotPromptLen: 512,
        maxInflight: 3,
        charge: 'per-clip',
        priceSource: 'standin',
        durationsHint: '示例标准版出 5 或 10 秒，示例快速版出 2 或 3 秒',
        credits: def.durations[0]! * def.qualities[0]!.creditsPerSecond,
        creditsPerSecond: def.qualities[0]!.creditsPerSecond,
        balance: req.user ? ledger.balanceOf(req.user.userId) : null,
        rules: null,
        rulesSource: 'builtin',
        ...optionsOverlay,
      };
    },
    { auth: 'optional' },
  );

  ctx.post(
    '/api/v1/standin/studio/options',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      optionsOverlay = {};
      for (const k of ['charge', 'priceSource', 'defaultModel'] as const)
        if (k in b) optionsOverlay[k] = b[k];
      return null;
    },
    { signed: false },
  );

  ctx.post(
    '/api/v1/studio/quote',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const count = b.count === undefined ? 1 : Number(b.count);
      if (!Number.isInteger(count) || count < 1 || count > 4) throw new Failure(4000, 'count 必须是 1~4');
      const p = priceOf(b.modelKey, b.qualityKey, b.seconds);
      return {
        credits: p.credits * count,
        seconds: p.seconds,
        creditsPerSecond: p.quality.creditsPerSecond,
        modelLabel: p.model.label,
        qualityLabel: p.quality.label,
        creditsEach: p.credits,
      };
    },
    { auth: 'optional' },
  );

  ctx.post(
    '/api/v1/studio/generate',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const prompt = text(b.prompt);
      if (!prompt) throw new Failure(4000, 'prompt 不能为空');
      if (prompt.length > 2000) throw new Failure(4000, 'prompt 太长（最多 2000 字）');
      const p = priceOf(b.modelKey, b.qualityKey, b.seconds);
      const userId = req.user!.userId;
      const taskId = `st-${next++}`;
      const balanceAfterDeduct = ledger.charge(userId, p.credits, `视频生成 ${taskId}`, 'studio');
      tasks.set(taskId, { userId });
      upsertWork(
        works,
        userId,
        workRecord({
          taskId,
          title: text(b.title),
          prompt,
          shots: [{ prompt, duration: p.seconds }],
          bookTitle: text(b.bookTitle),
          chapterNo: Number(b.chapterNo) > 0 ? Math.floor(Number(b.chapterNo)) : 0,
          chapterTitle: text(b.chapterTitle),
          subjects: Array.isArray(b.subjects) ? b.subjects.filter((s) => typeof s === 'string') : [],
          shotMode: text(b.shotMode) || 'single',
          seconds: p.seconds,
          duration: p.seconds,
          ratio: text(b.ratio) || '9:16',
          modelLabel: p.model.label,
          qualityLabel: p.quality.label,
          supplierCode: p.model.supplierCode,
          credits: p.credits,
        }),
      );
      return { taskId, balanceAfterDeduct };
    },
    { auth: 'required' },
  );

  ctx.get(
    '/api/v1/studio/tasks/:taskId',
    (req) => {
      const item = own(req, req.params.taskId!);
      const task = tasks.get(String(item.taskId));
      if (!task || (item.taskStatus !== 'submitted' && item.taskStatus !== 'processing')) return item;
      const prompt = String(item.prompt);
      if (item.taskStatus === 'submitted') item.taskStatus = 'processing';
      else if (prompt.includes('[stuck]')) return item;
      else if (failMarker(prompt) !== null || prompt.includes('[fail]')) {
        ledger.refund(task.userId, Number(item.credits), `视频生成失败退回 ${String(item.taskId)}`, 'studio');
        Object.assign(item, { taskStatus: 'failed', error: failMarker(prompt) ?? '', refunded: true });
      } else {
        const url = `/media/studio/${encodeURIComponent(String(item.taskId))}.mp4`;
        Object.assign(item, { taskStatus: 'succeed', videoUrl: url, downloadUrl: url });
      }
      return item;
    },
    { auth: 'required' },
  );

  ctx.delete(
    '/api/v1/studio/tasks/:taskId',
    (req) => {
      const list = worksOf(works, req.user!.userId);
      const at = list.indexOf(own(req, req.params.taskId!));
      list.splice(at, 1);
      return null;
    },
    { auth: 'required' },
  );

  ctx.get(
    '/api/v1/studio/list',
    (req) => {
      const q = req.query;
      const withImages = (q.get('include') ?? '').split(',').includes('image');
      const book = q.get('bookTitle');
      const chapter = q.get('chapterNo');
      const limitText = q.get('limit');
      const limit = limitText === null ? 100 : Number(limitText);
      if (!Number.isInteger(limit) || limit < 1) throw new Failure(4000, 'limit 必须是正整数');
      if (chapter !== null && !/^\d+$/.test(chapter)) throw new Failure(4000, 'chapterNo 必须是数字');
      const items = worksOf(works, req.user!.userId)
        .filter((w) => withImages || w.kind !== 'image')
        .filter((w) => book === null || w.bookTitle === book)
        .filter((w) => chapter === null || w.chapterNo === Number(chapter))
        .sort((a, b) => Number(b.createdAt) - Number(a.createdAt))
        .slice(0, Math.min(limit, 1000));
      return { items };
    },
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/standin/studio/works',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const userId = text(b.userId);
      if (!userId || !Array.isArray(b.works)) throw new Failure(4000, 'userId 与 works 必填');
      // One clock reading for the whole list, so the given order holds across a millisecond.
      const now = Date.now();
      const seeded = (b.works as Record<string, unknown>[]).map((w, i) => {
        const item = workRecord({
          taskId: `seed-${next++}`,
          taskStatus: 'succeed',
          createdAt: now - i,
          ...w,
        });
        if (
          item.kind !== 'image' &&
          item.taskStatus === 'succeed' &&
          !('videoUrl' in w) &&
          !('localVideoUrl' in w)
        ) {
          const shot = Number(item.shotIndex) > 0 ? Math.min(9999, Math.floor(Number(item.shotIndex))) : 1;
          const seconds = Number(item.seconds) > 0 ? Math.min(99, Math.floor(Number(item.seconds))) : 2;
          const url = `/media/clips/s${shot}-${seconds}s.mp4`;
          item.videoUrl = url;
          if (!('downloadUrl' in w)) item.downloadUrl = url;
        }
        return item;
      });
      for (const item of [...seeded].reverse()) upsertWork(works, userId, item);
      return { taskIds: seeded.map((w) => w.taskId) };
    },
    { signed: false },
  );

  ctx.control('POST', 'studio/works', (b) => {
    const userId = text(b.userId) || 'demo';
    const items = Array.isArray(b.items) ? (b.items as Record<string, unknown>[]) : [];
    for (const item of items) upsertWork(works, userId, workRecord({ taskStatus: 'succeed', ...item }));
    return { count: items.length };
  });

  ctx.get(
    '/media/studio/:file',
    (req) => {
      const taskId = req.params.file!.replace(/\.mp4$/, '');
      const owner = tasks.get(taskId);
      const item = owner && worksOf(works, owner.userId).find((w) => w.taskId === taskId);
      if (!item || item.taskStatus !== 'succeed') throw new Failure(4040, undefined, 404);
      return clips.serve(req, { shot: 1, seconds: Number(item.seconds), ...clipSizeOf(item.ratio) });
    },
    { signed: false },
  );
}
