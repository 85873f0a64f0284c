// The one-sentence video studio's logic: the options and their rules, the subjects, the live
// quote, the generation run (quote → balance → confirmation → first frame → checks → submits →
// waits) and the texts of the page.
import { ApiError, errorTextOf } from '@/api/errors';
import { ASSET_TYPE_LABELS } from '@/archive/fileNames';
import type { LibraryAsset, LibraryCharacter } from '@/stores/library';
import type { AiCostRequest } from '@/components/dialogRules';
import { MAX_LOCKED_FACES, type CastMember } from '@/domain/castFrame';
import {
  isAbortError,
  middleEllipsis,
  taskDisplayTitle,
  type StudioGenerateAnswer,
  type StudioGenerateRequest,
  type StudioModel,
  type StudioOptions,
  type StudioQuote,
  type StudioQuoteRequest,
  type StudioTask,
} from '@/api/studio';
import type { BarSupplier } from '@/components/studioBar/studioBar';
import { trimmedOf } from '@/domain/guards';
import type { Notices, ToastType } from '@/composables/useFeedback';

export const DEFAULT_SECONDS = 5;
export const DEFAULT_RATIO = '9:16';
export const PROMPT_MAX = 2_000;
export const UPLOAD_MAX_SIDE = 1024;
export const UPLOAD_QUALITY = 0.85;

export const FRAME_FAILED_LOG = '[studio] 首帧合成失败，改走纯文生视频';
export const NO_FRAME_WARNING = '主体图片都没读出来，这次不带首帧出片';
export const EMPTY_PROMPT_WARNING = '先写一句画面描述';
export const TOO_MANY_SUBJECTS = `最多 ${MAX_LOCKED_FACES} 个主体`;
export const UPSTREAM_FAILED = '上游渲染失败';
export const SUBMIT_FAILED = '提交失败';
export const OPTIONS_LOADING = '正在读取出片能力…';

// ---- options ------------------------------------------------------------------------------------

type LooseOptions = StudioOptions & Record<string, unknown>;

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : NaN);

function optionDefault(o: LooseOptions, flat: string, nested: string): unknown {
  return o[flat] ?? o.defaults?.[nested];
}

export interface StudioChoice {
  modelKey: string;
  supplierCode: string;
  qualityKey: string;
  seconds: number;
  ratio: string;
}

/** The choices the options start with. */
export function optionChoice(options: StudioOptions, current: Pick<StudioChoice, 'ratio'>): StudioChoice {
  const o = options as LooseOptions;
  const models = o.models || [];
  const wanted = trimmedOf(optionDefault(o, 'defaultModel', 'model'));
  const model =
    models.find((m) => m.key === wanted) ?? models.find((m) => m.recommended) ?? models[0] ?? null;
  const defQuality = trimmedOf(optionDefault(o, 'defaultQuality', 'quality'));
  const qualityKey = defQuality || (models[0]?.qualities?.[0]?.key ?? '');
  const defSeconds = num(optionDefault(o, 'defaultDuration', 'duration'));
  const ratio = trimmedOf(optionDefault(o, 'defaultRatio', 'ratio'));
  return {
    modelKey: model?.key ?? '',
    supplierCode: model?.supplierCode ?? '',
    qualityKey,
    seconds: defSeconds > 0 ? Math.floor(defSeconds) : DEFAULT_SECONDS,
    ratio: ratio || current.ratio,
  };
}

export function optionRatios(options: StudioOptions | null): string[] {
  const r = (options as LooseOptions | null)?.ratios;
  return Array.isArray(r) ? r.filter((x): x is string => typeof x === 'string') : [];
}

export function optionMaxCount(options: StudioOptions | null): number {
  const o = options as LooseOptions | null;
  const n = num(o?.maxCount) || num(o?.limits?.maxCount);
  return n > 0 ? Math.floor(n) : 4;
}

export function optionQuote(options: StudioOptions | null): { credits: number; creditsPerSecond: number } {
  const o = options as LooseOptions | null;
  return { credits: num(o?.credits) || 0, creditsPerSecond: num(o?.creditsPerSecond) || 0 };
}

export function optionsErrorText(message: string): string {
  return `读不到出片能力：${message || '无法读取出片能力'} —— 请确认网关已启动（可在「系统设置」里核对地址）。`;
}

export function optionNotes(options: StudioOptions | null): string[] {
  if (!options) return [];
  const out: string[] = [];
  if (options.charge === false) out.push('当前网关配置为「不扣积分」（纯联调档），出片不产生消费。');
  if (options.priceSource === 'unpriced') {
    out.push(
      '当前没读到统一价格源，这一档暂时报不出价、也不能出片 —— 请先到后台「模型价目表」核对它的定价。',
    );
  }
  return out;
}

/** The models offered: those of the chosen supplier, all without one. */
export function modelsOf(options: StudioOptions | null, supplierCode: string): StudioModel[] {
  const all = options?.models ?? [];
  return supplierCode ? all.filter((m) => m.supplierCode === supplierCode) : all;
}

export function barSuppliers(options: StudioOptions | null): BarSupplier[] {
  const models = options?.models ?? [];
  return (options?.suppliers ?? []).map((s) => {
    const own = models.filter((m) => m.supplierCode === s.code);
    const available = own.some((m) => m.available !== false);
    return {
      code: s.code,
      label: s.label || s.code,
      count: typeof s.count === 'number' ? s.count : own.length,
      available,
      unavailableNote: available ? '' : '暂无可用型号',
      recommended: s.recommended,
    };
  });
}

/** The model a supplier's choice brings: its recommended one, a recommended one of it, its first. */
export function supplierModel(options: StudioOptions | null, code: string): string {
  const own = modelsOf(options, code);
  const sup = options?.suppliers?.find((s) => s.code === code);
  const named = own.find((m) => m.key === sup?.recommended);
  return (named ?? own.find((m) => m.recommended) ?? own[0])?.key ?? '';
}

/** A seconds update as a whole number; null for 0, a non-number or the same value. */
export function secondsUpdate(value: unknown, current: number): number | null {
  const n = Math.floor(Number(value));
  if (!Number.isFinite(n) || n <= 0 || n === current) return null;
  return n;
}

const oneDecimal = (n: number) => String(Math.round(n * 10) / 10);

export function priceHint(rate: number, seconds: number, count: number): string {
  return `按 ${oneDecimal(rate)} 积分/秒 × ${seconds} 秒` + (count > 1 ? ` × ${count} 条 计` : ' 计');
}

/**
 * The live price: every ask gets a sequence number and only the newest answer applies; a
 * failed newest ask sets the price to 0. `stop` drops every answer still on its way.
 */
export class LiveQuote {
  private seq = 0;
  private stopped = false;
  constructor(
    private readonly quote: (req: StudioQuoteRequest) => Promise<StudioQuote>,
    private readonly apply: (credits: number, creditsPerSecond: number) => void,
  ) {}

  async ask(req: StudioQuoteRequest): Promise<void> {
    const mine = ++this.seq;
    let credits = 0;
    let rate = 0;
    try {
      const q = await this.quote(req);
      credits = Number(q?.credits) || 0;
      rate = Number(q?.creditsPerSecond) || 0;
    } catch {
      // A failed quote shows no price.
    }
    if (this.stopped || mine !== this.seq) return;
    this.apply(credits, rate);
  }

  stop(): void {
    this.stopped = true;
  }
}

// ---- subjects -----------------------------------------------------------------------------------

export interface Subject {
  id: string;
  kind: 'character' | 'asset';
  name: string;
  imageUrl: string;
  label: string;
  appearance: string;
  upload?: boolean;
}

const GENDER_WORD: Record<string, string> = { female: '女', male: '男', other: '中性' };

export function characterSubject(c: LibraryCharacter): Subject | null {
  if (!trimmedOf(c?.imageUrl)) return null;
  const parts = [GENDER_WORD[c.gender] ?? '', trimmedOf(c.ageRange), trimmedOf(c.style)].filter(Boolean);
  return {
    id: c.id,
    kind: 'character',
    name: c.name,
    imageUrl: c.imageUrl,
    label: '角色卡',
    appearance: parts.length ? parts.join('，') : c.name,
  };
}

export function assetSubject(a: LibraryAsset): Subject | null {
  if (!trimmedOf(a?.dataUrl)) return null;
  const typeLabel = ASSET_TYPE_LABELS[a.type] ?? '';
  return {
    id: a.id,
    kind: 'asset',
    name: a.name,
    imageUrl: a.dataUrl!,
    label: typeLabel || '素材图',
    appearance: typeLabel || a.name,
  };
}

/** The library's candidates, characters first. */
export function subjectCandidates(
  characters: readonly LibraryCharacter[],
  assets: readonly LibraryAsset[],
): Subject[] {
  return [
    ...characters.map(characterSubject).filter((s): s is Subject => !!s),
    ...assets.map(assetSubject).filter((s): s is Subject => !!s),
  ];
}

export function uploadName(fileName: string): string {
  const base = fileName.replace(/\.[^./\\]*$/, '').trim();
  return base ? Array.from(base).slice(0, 10).join('') : '上传图';
}

export function uploadSubject(id: string, fileName: string, imageUrl: string): Subject {
  return {
    id,
    kind: 'asset',
    name: uploadName(fileName),
    imageUrl,
    label: '本次上传',
    appearance: '本次上传的这张参考图中的主体',
    upload: true,
  };
}

export const undecodableUploadText = (fileName: string) => `「${fileName}」读不出图片，没有加进主体`;

export interface SubjectPick {
  libraryIds: string[];
  uploadIds: string[];
}

/** The chosen subjects: library ones in choice order, then uploads in upload order; at most 4. */
export function chosenSubjects(
  candidates: readonly Subject[],
  uploads: readonly Subject[],
  pick: SubjectPick,
): Subject[] {
  const lib = pick.libraryIds
    .map((id) => candidates.find((c) => c.id === id))
    .filter((s): s is Subject => !!s);
  const up = uploads.filter((u) => pick.uploadIds.includes(u.id));
  return [...lib, ...up].slice(0, MAX_LOCKED_FACES);
}

function pickCount(pick: SubjectPick, candidates: readonly Subject[], uploads: readonly Subject[]): number {
  return chosenSubjects(candidates, uploads, pick).length;
}

/** Removes a chosen subject, or adds it unless four are chosen (then a warning). */
export function toggleSubject(
  pick: SubjectPick,
  id: string,
  candidates: readonly Subject[],
  uploads: readonly Subject[],
): { pick: SubjectPick; warning?: string } {
  const isUpload = uploads.some((u) => u.id === id);
  const list = isUpload ? pick.uploadIds : pick.libraryIds;
  if (list.includes(id)) {
    const rest = list.filter((x) => x !== id);
    return { pick: isUpload ? { ...pick, uploadIds: rest } : { ...pick, libraryIds: rest } };
  }
  if (pickCount(pick, candidates, uploads) >= MAX_LOCKED_FACES) return { pick, warning: TOO_MANY_SUBJECTS };
  return {
    pick: isUpload ? { ...pick, uploadIds: [...list, id] } : { ...pick, libraryIds: [...list, id] },
  };
}

export interface UploadFile {
  name: string;
  type: string;
}

/** The files of a selection that are taken: images only, at most four. */
export function uploadPicks<T extends UploadFile>(files: readonly T[]): T[] {
  return files.filter((f) => /^image\//.test(f.type || '')).slice(0, MAX_LOCKED_FACES);
}

/**
 * Turns selected files into uploads: each read, scaled to 1024 px as JPEG, and chosen while fewer
 * than four are chosen. A file that does not decode (the scaler hands back its input) is refused.
 */
export async function addUploads<T extends UploadFile>(
  files: readonly T[],
  deps: {
    read(file: T): Promise<string>;
    scale(dataUrl: string): Promise<string>;
    now(): number;
    nextSeq(): number;
    warn(text: string): void;
  },
  state: { uploads: Subject[]; pick: SubjectPick; candidates: readonly Subject[] },
): Promise<{ uploads: Subject[]; pick: SubjectPick }> {
  let uploads = state.uploads;
  let pick = state.pick;
  for (const file of uploadPicks(files)) {
    let raw: string;
    let scaled: string;
    try {
      raw = await deps.read(file);
      scaled = await deps.scale(raw);
    } catch {
      deps.warn(undecodableUploadText(file.name));
      continue;
    }
    if (!scaled || scaled === raw || !scaled.startsWith('data:image/')) {
      deps.warn(undecodableUploadText(file.name));
      continue;
    }
    const s = uploadSubject(`up-${deps.now()}-${deps.nextSeq()}`, file.name, scaled);
    uploads = [...uploads, s];
    if (pickCount(pick, state.candidates, uploads) < MAX_LOCKED_FACES) {
      pick = { ...pick, uploadIds: [...pick.uploadIds, s.id] };
    }
  }
  return { uploads, pick };
}

export function removeUpload(
  uploads: readonly Subject[],
  pick: SubjectPick,
  id: string,
): { uploads: Subject[]; pick: SubjectPick } {
  return {
    uploads: uploads.filter((u) => u.id !== id),
    pick: { ...pick, uploadIds: pick.uploadIds.filter((x) => x !== id) },
  };
}

export function castMember(s: Subject): CastMember {
  return { id: s.id, kind: s.kind, name: s.name, imageUrl: s.imageUrl, style: s.appearance || s.name };
}

/** The others of a multi-subject request, described in the prompt (the lead is in the frame). */
export function buildCastNote(subjects: readonly Subject[]): string {
  if (subjects.length < 2) return '';
  const others = subjects.slice(1).map((s) => s.appearance || s.name);
  return `；画面中还需出现：${others.join('、')}（与参考图中同一批角色，保持外观一致）`;
}

export function referenceToast(name: string, isSubject: boolean): string {
  return isSubject ? `已引用「${name}」` : `已引用「${name}」—— 要让它参与出片，请把它加进上面的「主体」`;
}

// ---- hand-offs ----------------------------------------------------------------------------------

export function bibleStripText(title: string, subjects: number, styleLabel: string): string {
  return (
    `已按剧情设定《${title}》—— ` +
    (subjects > 0 ? `${subjects} 位演员进主体（第 1 位锁脸）` : '没有可用的演员（定妆照还没配）') +
    (styleLabel ? ` · 视觉总纲「${styleLabel}」` : '')
  );
}

export function handoffToast(h: { title?: string; shots?: unknown[] }): {
  type: 'info' | 'success';
  text: string;
  ms: number;
} {
  if (h.shots?.length) {
    return {
      type: 'info',
      text: `已把《${h.title || '这套作品'}》的文字内容填进描述栏。这套作品原本带 ${h.shots.length} 个镜头，本页只按一句话出片 —— 要按镜头拍请去「分镜创作」。`,
      ms: 7_000,
    };
  }
  return { type: 'success', text: `已把《${h.title || '买到的作品'}》的描述填进描述栏`, ms: 3_000 };
}

// ---- generation ---------------------------------------------------------------------------------

export type StudioPhase = 'idle' | 'quoting' | 'submitting' | 'rendering' | 'done' | 'failed';

export const PHASE_TEXTS: Readonly<Partial<Record<StudioPhase, string>>> = {
  quoting: '正在核对本次要扣的积分…',
  submitting: '正在提交出片任务…',
  rendering: '视频生成中，排队 + 出片通常 1~3 分钟…',
};

export interface RunTask {
  taskId: string;
  status: string;
  url: string;
  err: string;
}

export interface GenerationInput {
  prompt: string;
  modelKey: string;
  qualityKey: string;
  seconds: number;
  count: number;
  ratio: string;
  nativeAudio: boolean;
  subjects: readonly Subject[];
  /** Adds the handed-over bible's style to the prompt. */
  styleSuffix(prompt: string): string;
}

export interface GenerationView {
  phase: StudioPhase;
  message: string;
  tasks: RunTask[];
  result: StudioTask | null;
  balanceAfter: number | null;
  seconds: number;
}

export interface GenerationDeps {
  quote(req: StudioQuoteRequest): Promise<StudioQuote>;
  refreshBalance(): Promise<void>;
  balance(): number | null | undefined;
  confirm(req: AiCostRequest): Promise<boolean>;
  composeFrame(members: CastMember[]): Promise<string | undefined>;
  submit(req: StudioGenerateRequest): Promise<StudioGenerateAnswer>;
  wait(taskId: string, onTick: (t: StudioTask) => void, signal: AbortSignal): Promise<StudioTask>;
  reloadHistory(): Promise<void>;
  /** Shows the state; not called once the page is gone. */
  update(patch: Partial<GenerationView>): void;
  feedback: Notices;
  log(text: string, error?: unknown): void;
  scrollToResult(): void;
  /** Whether the page is still there; a page that left takes no more state, toasts or reads. */
  alive(): boolean;
  /** Aborted when the page goes: the waits stop. */
  signal: AbortSignal;
}

/** A submit error after which the other copies cannot succeed either. */
export function stopsSubmits(e: unknown): boolean {
  if (!(e instanceof ApiError)) return false;
  return e.code === 4000 || e.code === 4021 || e.kind === 'auth' || e.kind === 'credits';
}

export function costRequest(
  q: StudioQuote,
  count: number,
  balance: number | null | undefined,
): AiCostRequest {
  const each = Number(q.creditsEach) || Math.round((Number(q.credits) || 0) / Math.max(1, count));
  return {
    title: '生成视频',
    credits: Number(q.credits) || 0,
    shots: count,
    unitLabel: '条',
    balance: typeof balance === 'number' && Number.isFinite(balance) ? balance : undefined,
    lines: [
      `出片档位：${q.modelLabel} · ${q.qualityLabel}`,
      `单价：${q.creditsPerSecond} 积分/秒 × ${q.seconds} 秒`,
      count > 1 ? `单条 ${each} 积分 × ${count} 条` : `单条 ${each} 积分`,
      '报价与实扣同源；生成失败按原路退还',
    ],
    confirmText: '确认生成',
  };
}

/** Runs one request of the page; resolves when it has settled (or the page left). */
export async function runStudioGeneration(
  input: GenerationInput,
  deps: GenerationDeps,
): Promise<GenerationView> {
  const view: GenerationView = {
    phase: 'idle',
    message: '',
    tasks: [],
    result: null,
    balanceAfter: null,
    seconds: input.seconds,
  };
  const show = (patch: Partial<GenerationView>) => {
    Object.assign(view, patch);
    if (deps.alive()) deps.update(patch);
  };
  const toast = (type: ToastType, text: string) => {
    if (deps.alive()) deps.feedback.toast(type, text);
  };

  show({ phase: 'quoting', message: '', result: null, balanceAfter: null, tasks: [] });
  let quote: StudioQuote;
  try {
    quote = await deps.quote({
      modelKey: input.modelKey,
      qualityKey: input.qualityKey,
      seconds: input.seconds,
      count: input.count,
    });
  } catch (e) {
    show({ phase: 'failed', message: `无法获取报价：${errorTextOf(e, '报价失败')}` });
    return view;
  }
  if (!deps.alive()) return view;
  const seconds = Number(quote.seconds) > 0 ? Math.floor(Number(quote.seconds)) : input.seconds;
  show({ seconds });

  await deps.refreshBalance().catch(() => undefined);
  if (!deps.alive()) return view;
  const balance = deps.balance();
  const ok = await deps.confirm(costRequest(quote, input.count, balance));
  if (!ok) {
    show({ phase: 'idle', message: '' });
    return view;
  }

  let frame: string | undefined;
  if (input.subjects.length) {
    try {
      frame = await deps.composeFrame(input.subjects.map(castMember));
      if (!frame) {
        deps.log(FRAME_FAILED_LOG);
        toast('warning', NO_FRAME_WARNING);
      }
    } catch (e) {
      deps.log(FRAME_FAILED_LOG, e);
      frame = undefined;
    }
  }

  const credits = Number(quote.credits) || 0;
  if (input.count > 1 && typeof balance === 'number' && Number.isFinite(balance) && balance < credits) {
    show({ phase: 'idle' });
    toast('warning', `积分不足：这次要出 ${input.count} 条，共需 ${credits} 积分，当前 ${balance} 积分`);
    return view;
  }

  show({ phase: 'submitting' });
  const prompt = input.styleSuffix(input.prompt.trim() + buildCastNote(input.subjects));
  const tasks: RunTask[] = [];
  const submitErrors: string[] = [];
  let failedSubmits = 0;
  for (let i = 0; i < input.count; i++) {
    const req: StudioGenerateRequest = {
      prompt,
      title: '',
      seconds,
      modelKey: input.modelKey,
      qualityKey: input.qualityKey,
      sound: input.nativeAudio,
      shotMode: 'single',
      subjects: input.subjects.map((s) => s.name),
      ratio: input.ratio,
    };
    if (frame) req.referenceImage = frame;
    try {
      const answer = await deps.submit(req);
      tasks.push({ taskId: answer.taskId, status: 'submitted', url: '', err: '' });
      if (typeof answer.balanceAfterDeduct === 'number') show({ balanceAfter: answer.balanceAfterDeduct });
      show({ tasks: tasks.map((t) => ({ ...t })) });
    } catch (e) {
      failedSubmits++;
      submitErrors.push(errorTextOf(e, SUBMIT_FAILED));
      if (stopsSubmits(e)) {
        failedSubmits += input.count - i - 1;
        break;
      }
    }
  }
  if (tasks.length === 0) {
    show({ phase: 'failed', message: submitErrors[0] || SUBMIT_FAILED });
    return view;
  }

  show({ phase: 'rendering' });
  const publish = () => show({ tasks: tasks.map((t) => ({ ...t })) });
  await Promise.all(
    tasks.map(async (t) => {
      const apply = (task: StudioTask) => {
        t.status = String(task.taskStatus || t.status);
        if (task.taskStatus === 'failed') t.err = trimmedOf(task.error) || UPSTREAM_FAILED;
        if (task.taskStatus === 'succeed') t.url = trimmedOf(task.videoUrl) || trimmedOf(task.localVideoUrl);
        publish();
        if (task.taskStatus === 'succeed' && t.url && !view.result) show({ result: task, phase: 'done' });
      };
      try {
        apply(await deps.wait(t.taskId, apply, deps.signal));
      } catch (e) {
        if (isAbortError(e) || !deps.alive()) return;
        t.status = 'failed';
        t.err = errorTextOf(e, UPSTREAM_FAILED);
        publish();
      }
    }),
  );
  if (!deps.alive()) return view;

  const succeeded = tasks.filter((t) => t.status === 'succeed').length;
  const failed = tasks.filter((t) => t.status === 'failed');
  const pending = tasks.length - succeeded - failed.length;
  if (succeeded === 0 && pending === 0) {
    show({ phase: 'failed', message: failed[0]?.err || UPSTREAM_FAILED });
  } else {
    const parts: string[] = [];
    if (failedSubmits > 0) parts.push(`${failedSubmits} 条没能提交（${submitErrors[0] || SUBMIT_FAILED}）`);
    if (pending > 0) parts.push(`${pending} 条还在排队，可在下方历史里查看`);
    show({ phase: view.result ? 'done' : 'idle', message: parts.join('；') });
  }
  await deps.reloadHistory().catch(() => undefined);
  if (!deps.alive()) return view;
  if (view.phase === 'done') deps.scrollToResult();
  await deps.refreshBalance().catch(() => undefined);
  return view;
}

export function chipTitle(t: RunTask): string {
  if (t.err) return t.err;
  return t.url ? '点击查看这一条' : '正在生成';
}

export function anyQueued(tasks: readonly RunTask[]): boolean {
  return tasks.some((t) => t.status === 'submitted' || t.status === 'processing');
}

// ---- history ------------------------------------------------------------------------------------

function createdMs(v: unknown): number {
  if (typeof v === 'number') return v < 1e12 ? v * 1000 : v;
  if (typeof v === 'string' && v.trim()) {
    const n = Number(v);
    if (Number.isFinite(n)) return n < 1e12 ? n * 1000 : n;
    const t = Date.parse(v);
    return Number.isFinite(t) ? t : NaN;
  }
  return NaN;
}

export function historyTime(createdAt: unknown, now: number): string {
  const t = createdMs(createdAt);
  if (!Number.isFinite(t)) return '';
  const d = Math.max(0, now - t);
  if (d < 60_000) return '刚刚';
  if (d < 3_600_000) return `${Math.floor(d / 60_000)} 分钟前`;
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)} 小时前`;
  return new Date(t).toLocaleDateString();
}

export function historyTitle(task: StudioTask): string {
  const t = taskDisplayTitle(task);
  return t ? middleEllipsis(t, 20, 16) : '未命名';
}

export function canOpenHistory(task: StudioTask): boolean {
  return !!(trimmedOf(task.videoUrl) || trimmedOf(task.localVideoUrl));
}
