// The video studio: options (a 5/10 s and a 2/3 s model), price quotes, generation tasks, the
// members' works (studio tasks and the clips of render jobs) and their deletion.
//
// A task moves one step on each read: submitted, processing, then succeed (a real clip under
// /media/studio/<taskId>.mp4 of the asked length and ratio: 9:16 360 x 640, 1:1 480 x 480, 16:9
// 640 x 360) or failed. Markers in the prompt script it: "[fail:<text>]" ends it failed with that
// text (the credits go back), "[fail]" failed without a text, "[stuck]" keeps it processing.
// The options also list a model that cannot be had (its supplier's second one).
//
// Finished pictures of the portrait routes are image works of the same list (include=image). The
// options answer and finished works are scripted (../scripting/studio.ts).

import {
  bodyOf,
  del,
  doing,
  Failure,
  get,
  isList,
  KeptMap,
  keptMaps,
  keptMapsAndCounter,
  memberOf,
  post,
  SIGNED_IN,
  trimmedOf,
  type RouteTable,
  type ServiceContext,
  type ServiceRequest,
} from '../context.js';
import { creditLedger, type CreditLedger } from './credits.js';
import { clipMaker, type ClipMaker } from './media.js';

export interface VideoQuality {
  key: string;
  label: string;
  creditsPerSecond: number;
  default: boolean;
}

export interface VideoModel {
  key: string;
  label: string;
  supplierCode: string;
  qualities: VideoQuality[];
  durations: number[];
  nativeAudio: boolean;
  recommended: boolean;
}

export const VIDEO_MODELS: VideoModel[] = [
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

export interface ClipPrice {
  model: VideoModel;
  quality: VideoQuality;
  /** The billed length: the model's shortest duration that holds the asked one, else its longest. */
  seconds: number;
  /** Credits of one clip. */
  credits: number;
}

/** The price of one clip (no length: the model's shortest); 4000 for an unknown model, quality or length. */
export function priceOf(modelKey: unknown, qualityKey: unknown, seconds: unknown): ClipPrice {
  const model = VIDEO_MODELS.find((m) => m.key === modelKey);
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

export function worksStore(ctx: ServiceContext): WorksStore {
  const store = new KeptMap<Record<string, unknown>[]>(isList);
  ctx.onReset(() => store.clear());
  ctx.keep('works', keptMaps({ byMember: store }));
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

type Rec = Record<string, unknown>;

/** The options answer's fields a test laid over it (until the next reset). */
export const OPTION_FIELDS = ['charge', 'priceSource', 'defaultModel'] as const;

/** The studio's own tasks and the answers of its options, quotes and lists. */
export class VideoStudio {
  /** Task id -> owner, for the studio's own tasks. */
  readonly tasks = new KeptMap<{ userId: string }>();
  next = 1;
  optionsOverlay: Rec = {};

  constructor(
    readonly ledger: CreditLedger,
    readonly works: WorksStore,
    readonly clips: ClipMaker,
  ) {}

  /** The member's own work `taskId` (4040 for another's or none). */
  own(userId: string, taskId: string): Rec {
    const item = worksOf(this.works, userId).find((w) => w.taskId === taskId);
    if (!item) throw new Failure(4040);
    return item;
  }

  /** The models, suppliers, defaults and limits; the balance when a member asks. */
  options(userId: string | null) {
    const def = VIDEO_MODELS[0]!;
    return {
      models: [
        ...VIDEO_MODELS.map((m) => ({
          ...m,
          creditsPerSecond: m.qualities.find((q) => q.default)!.creditsPerSecond,
          available: true,
          unavailableReason: '',
        })),
        UNAVAILABLE_MODEL,
      ],
      suppliers: ['standin-a', 'standin-b'].map((code) => {
        const models = [...VIDEO_MODELS, UNAVAILABLE_MODEL].filter((m) => m.supplierCode === code);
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
      balance: userId ? this.ledger.balanceOf(userId) : null,
      rules: null,
      rulesSource: 'builtin',
      ...this.optionsOverlay,
    };
  }

  /** Lays the option fields given over the options answer; {} puts the usual answer back. */
  overlayOptions(b: Rec): void {
    this.optionsOverlay = {};
    for (const k of OPTION_FIELDS) if (k in b) this.optionsOverlay[k] = b[k];
  }

  quote(b: Rec) {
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
  }

  /** A new task, charged at once; answers its id and the balance after. */
  generate(userId: string, b: Rec) {
    const prompt = trimmedOf(b.prompt);
    if (!prompt) throw new Failure(4000, 'prompt 不能为空');
    if (prompt.length > 2000) throw new Failure(4000, 'prompt 太长（最多 2000 字）');
    const p = priceOf(b.modelKey, b.qualityKey, b.seconds);
    const taskId = `st-${this.next++}`;
    const balanceAfterDeduct = this.ledger.charge(userId, p.credits, `视频生成 ${taskId}`, 'studio');
    this.tasks.set(taskId, { userId });
    upsertWork(
      this.works,
      userId,
      workRecord({
        taskId,
        title: trimmedOf(b.title),
        prompt,
        shots: [{ prompt, duration: p.seconds }],
        bookTitle: trimmedOf(b.bookTitle),
        chapterNo: Number(b.chapterNo) > 0 ? Math.floor(Number(b.chapterNo)) : 0,
        chapterTitle: trimmedOf(b.chapterTitle),
        subjects: Array.isArray(b.subjects) ? b.subjects.filter((s) => typeof s === 'string') : [],
        shotMode: trimmedOf(b.shotMode) || 'single',
        seconds: p.seconds,
        duration: p.seconds,
        ratio: trimmedOf(b.ratio) || '9:16',
        modelLabel: p.model.label,
        qualityLabel: p.quality.label,
        supplierCode: p.model.supplierCode,
        credits: p.credits,
      }),
    );
    return { taskId, balanceAfterDeduct };
  }

  /** A read of a task moves it one step (see the head of this file). */
  poll(userId: string, taskId: string): Rec {
    const item = this.own(userId, taskId);
    const task = this.tasks.get(String(item.taskId));
    if (!task || (item.taskStatus !== 'submitted' && item.taskStatus !== 'processing')) return item;
    const prompt = String(item.prompt);
    if (item.taskStatus === 'submitted') item.taskStatus = 'processing';
    else if (prompt.includes('[stuck]')) return item;
    else if (failMarker(prompt) !== null || prompt.includes('[fail]')) {
      this.ledger.refund(
        task.userId,
        Number(item.credits),
        `视频生成失败退回 ${String(item.taskId)}`,
        'studio',
      );
      Object.assign(item, { taskStatus: 'failed', error: failMarker(prompt) ?? '', refunded: true });
    } else {
      const url = `/media/studio/${encodeURIComponent(String(item.taskId))}.mp4`;
      Object.assign(item, { taskStatus: 'succeed', videoUrl: url, downloadUrl: url });
    }
    return item;
  }

  remove(userId: string, taskId: string): void {
    const list = worksOf(this.works, userId);
    list.splice(list.indexOf(this.own(userId, taskId)), 1);
  }

  /** The member's works, newest first, as `q` filters them (include, bookTitle, chapterNo, limit). */
  list(userId: string, q: URLSearchParams) {
    const withImages = (q.get('include') ?? '').split(',').includes('image');
    const book = q.get('bookTitle');
    const chapter = q.get('chapterNo');
    const limitText = q.get('limit');
    const limit = limitText === null ? 100 : Number(limitText);
    if (!Number.isInteger(limit) || limit < 1) throw new Failure(4000, 'limit 必须是正整数');
    if (chapter !== null && !/^\d+$/.test(chapter)) throw new Failure(4000, 'chapterNo 必须是数字');
    const items = worksOf(this.works, userId)
      .filter((w) => withImages || w.kind !== 'image')
      .filter((w) => book === null || w.bookTitle === book)
      .filter((w) => chapter === null || w.chapterNo === Number(chapter))
      .sort((a, b) => Number(b.createdAt) - Number(a.createdAt))
      .slice(0, Math.min(limit, 1000));
    return { items };
  }

  /** The clip of a finished task of the studio's own (404 for any other file). */
  clip(req: ServiceRequest, file: string) {
    const taskId = file.replace(/\.mp4$/, '');
    const owner = this.tasks.get(taskId);
    const item = owner && worksOf(this.works, owner.userId).find((w) => w.taskId === taskId);
    if (!item || item.taskStatus !== 'succeed') throw new Failure(4040, undefined, 404);
    return this.clips.serve(req, { shot: 1, seconds: Number(item.seconds), ...clipSizeOf(item.ratio) });
  }

  reset(): void {
    this.tasks.clear();
    this.optionsOverlay = {};
  }
}

export function videoStudio(ctx: ServiceContext): VideoStudio {
  const studio = new VideoStudio(ctx.model(creditLedger), ctx.model(worksStore), ctx.model(clipMaker));
  ctx.onReset(() => studio.reset());
  ctx.keep('studioTasks', keptMapsAndCounter({ tasks: studio.tasks }, studio, 'next', 1));
  return studio;
}

export function studioRoutes(studio: VideoStudio): RouteTable {
  return {
    options: get('/api/v1/studio/options', (req) => studio.options(req.user?.userId ?? null), {
      auth: 'optional',
    }),
    quote: post('/api/v1/studio/quote', (req) => studio.quote(bodyOf(req)), { auth: 'optional' }),
    generate: post(
      '/api/v1/studio/generate',
      (req) => studio.generate(memberOf(req), bodyOf(req)),
      SIGNED_IN,
    ),
    task: get(
      '/api/v1/studio/tasks/:taskId',
      (req) => studio.poll(memberOf(req), req.params.taskId!),
      SIGNED_IN,
    ),
    removeTask: del(
      '/api/v1/studio/tasks/:taskId',
      doing((req) => studio.remove(memberOf(req), req.params.taskId!)),
      SIGNED_IN,
    ),
    list: get('/api/v1/studio/list', (req) => studio.list(memberOf(req), req.query), SIGNED_IN),
    clip: get('/media/studio/:file', (req) => studio.clip(req, req.params.file!), { signed: false }),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => studioRoutes(ctx.model(videoStudio));
