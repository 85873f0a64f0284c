// The library page's logic: the add form's limits and its blocking hint, the candidates of a
// generation rendered by two workers, picks and the main picture, the save button's label, saving
// every pick (a refused one stays picked) and the completion of a character's reference views.
import {
  extraPortraitViews,
  portraitView,
  type Gender,
  type LibraryAsset,
  type LibraryCharacter,
  type PortraitViewKey,
} from '@/stores/library';

export const UPLOAD_MAX_BYTES = 2 * 1024 * 1024;
export const MIN_REFERENCE_SIDE = 300;
export const NAME_MAX = 20;
export const DESCRIPTION_MAX = 80;
export const PARALLEL_RENDERS = 2;
export const CANDIDATE_COUNTS = [1, 2, 4] as const;
export const GENDERS: readonly { value: Gender; label: string }[] = [
  { value: 'female', label: '女' },
  { value: 'male', label: '男' },
  { value: 'other', label: '中性' },
];
export const AGE_BANDS = ['5-10 岁', '12-16 岁', '18-25 岁', '26-35 岁', '36-45 岁', '50 岁以上', '不限'];
export const SOURCE_LABELS: Readonly<Record<string, string>> = {
  ai: 'AI 生成',
  upload: '上传',
  'photo-ai': 'AI 出图',
};
export const ADD_KINDS = ['character', 'product', 'logo', 'brand', 'scene', 'copy'] as const;
export type AddKind = (typeof ADD_KINDS)[number];
export const STALE_TOOLTIP =
  '这张是按旧口径生成的，与当前形象风格不一致。若是更早那批真人写实图，出片时还可能被上游判「输入图含真人」而拒。去「剧情设定」里对这位角色点「按描述重出」，按当前档位重出一张';

export const UPLOAD_TOO_LARGE_TEXT = '图片请控制在 2MB 以内';
export const STORAGE_FULL_TEXT = '保存失败：本地存储空间不足';

/** An upload over 2 MB is refused; exactly 2 MB is taken. */
export function uploadError(size: number): string | null {
  return size > UPLOAD_MAX_BYTES ? UPLOAD_TOO_LARGE_TEXT : null;
}

export interface HintInput {
  kind: AddKind;
  /** The upload goes to the service as a reference. */
  useReference: boolean;
  hasUpload: boolean;
  /** The measured short side; 0 when the picture could not be decoded. */
  shortSide: number;
  description: string;
}

/** The hint that blocks generation, or "" when it may run. */
export function blockingHint(f: HintInput): string {
  if (f.kind === 'copy') return '';
  const reference = f.useReference && f.hasUpload;
  if (reference && f.shortSide > 0 && f.shortSide < MIN_REFERENCE_SIDE) {
    return `参考图太小了（短边 ${f.shortSide}px）：参考图短边至少 ${MIN_REFERENCE_SIDE}px，请换一张更大的照片`;
  }
  if (f.description.trim() || reference) return '';
  if (f.hasUpload) return '已上传图片，但没勾「AI 参考图」—— 现在点生成等于纯文字出图。请勾上它，或填写描述';
  return f.kind === 'character'
    ? '请填写形象描述；或先上传一张照片并勾上「AI 参考图」'
    : '请填写画面描述；或先上传一张参考图并勾上它';
}

export function isStale(c: Pick<LibraryCharacter, 'source' | 'styleVersion'>, version: string): boolean {
  return c.source !== 'upload' && c.styleVersion !== version;
}

// ---- candidates --------------------------------------------------------------------------------

export interface Candidate {
  name: string;
  style: string;
  lookTag?: string;
  ageRange?: string;
  status: 'idle' | 'rendering' | 'ready' | 'failed';
  picture?: string;
  error?: string;
}

/** Runs `work` over the items with `parallel` workers, each taking the next item until none is left. */
export async function runWorkers<T>(
  items: T[],
  work: (item: T) => Promise<void>,
  parallel = PARALLEL_RENDERS,
) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const item = items[next++]!;
      await work(item);
    }
  };
  await Promise.all(Array.from({ length: Math.min(parallel, items.length) }, worker));
}

/** Renders every candidate still without a picture; a failure stays on its card. */
export async function renderCandidates(
  candidates: Candidate[],
  render: (c: Candidate) => Promise<string>,
  alive: () => boolean = () => true,
): Promise<void> {
  const todo = candidates.filter((c) => !c.picture);
  await runWorkers(todo, async (c) => {
    if (!alive()) return;
    c.status = 'rendering';
    c.error = undefined;
    try {
      const picture = await render(c);
      if (!alive()) return;
      c.picture = picture;
      c.status = 'ready';
    } catch (e) {
      if (!alive()) return;
      c.status = 'failed';
      c.error = (e instanceof Error && e.message) || '生成失败，请重试';
    }
  });
}

export interface Picks {
  picked: number[];
  main: number;
}

const ready = (cs: Candidate[], i: number) => cs[i]?.status === 'ready';

/** After a generation: every ready card picked, the first the main one unless the main is ready. */
export function pickAfterGeneration(cs: Candidate[], p: Picks): Picks {
  const picked = cs.map((_, i) => i).filter((i) => ready(cs, i));
  return { picked, main: ready(cs, p.main) ? p.main : (picked[0] ?? -1) };
}

/** The error line after a generation: only when every candidate failed. */
export function generationError(cs: Candidate[]): string {
  if (!cs.length || cs.some((c) => c.status !== 'failed')) return '';
  return cs.find((c) => c.error)?.error || '图片生成失败';
}

export function togglePick(cs: Candidate[], p: Picks, i: number): Picks {
  if (!ready(cs, i)) return p;
  if (p.picked.includes(i)) {
    const picked = p.picked.filter((x) => x !== i);
    return { picked, main: p.main === i ? (picked[0] ?? -1) : p.main };
  }
  const picked = [...p.picked, i].sort((a, b) => a - b);
  return { picked, main: p.main >= 0 && picked.includes(p.main) ? p.main : i };
}

export function makeMain(cs: Candidate[], p: Picks, i: number): Picks {
  if (!ready(cs, i)) return p;
  const picked = p.picked.includes(i) ? p.picked : [...p.picked, i].sort((a, b) => a - b);
  return { picked, main: i };
}

export function pickAll(cs: Candidate[], p: Picks): Picks {
  const picked = cs.map((_, i) => i).filter((i) => ready(cs, i));
  return { picked, main: ready(cs, p.main) && picked.includes(p.main) ? p.main : (picked[0] ?? -1) };
}

/** The main pick of a character is a candidate that has no picture yet: the save must wait. */
export function mainPickNotReady(cs: Candidate[], p: Picks): boolean {
  return p.picked.length > 0 && cs[p.main]?.status !== 'ready';
}

export interface ZoomItem {
  src: string;
  title: string;
  desc: string;
}

/** The viewer over the candidates that have a picture, opened at the one clicked. */
export function candidateZoom(cs: Candidate[], i: number, name: string): { list: ZoomItem[]; index: number } {
  const ready = cs.map((c, j) => ({ c, j })).filter((x) => x.c.status === 'ready' && x.c.picture);
  return {
    list: ready.map(({ c, j }) => ({
      src: c.picture!,
      title: `${name.trim() || '候选'} ${j + 1}`,
      desc: [c.lookTag, c.style].filter(Boolean).join(' · '),
    })),
    index: Math.max(
      0,
      ready.findIndex((x) => x.j === i),
    ),
  };
}

export function saveLabel(kind: AddKind, picks: Picks): string {
  if (kind === 'copy') return '保存文案';
  const n = picks.picked.length;
  if (kind === 'character') {
    const extra = n ? `并补齐参考图（+${extraPortraitViews.length} 张）` : '';
    return (n > 1 ? `保存角色（1 主 + ${n - 1} 备选）` : '保存角色') + extra;
  }
  return n ? `保存 ${n} 张素材` : '保存素材';
}

// ---- saving --------------------------------------------------------------------------------------

export function partialSaveText(ok: number, refused: number): string {
  return `已存 ${ok} 张，${refused} 张没存下（本地存储空间不足）`;
}

/** Tries every pick in order; answers the ones stored and the ones refused. */
export function savePicks(
  picked: number[],
  store: (index: number) => boolean,
): { saved: number[]; refused: number[] } {
  const saved: number[] = [];
  const refused: number[] = [];
  for (const i of picked) (store(i) ? saved : refused).push(i);
  return { saved, refused };
}

/** The alternates a character save did not store, by picture. */
export function droppedAlternates(
  alternates: number[],
  pictureOf: (i: number) => string | undefined,
  stored: Pick<LibraryAsset, 'dataUrl'>[],
): number[] {
  const left = stored.map((a) => a.dataUrl);
  const dropped: number[] = [];
  for (const i of alternates) {
    const at = left.indexOf(pictureOf(i));
    if (at >= 0) left.splice(at, 1);
    else dropped.push(i);
  }
  return dropped;
}

// ---- view completion -----------------------------------------------------------------------------

/** The extra views a character still lacks: those not named by a look tag of its portraits. */
export function missingViews(characterId: string, assets: LibraryAsset[]): PortraitViewKey[] {
  const tags = new Set(
    assets.filter((a) => a.type === 'portrait' && a.characterId === characterId).map((a) => a.lookTag ?? ''),
  );
  return extraPortraitViews.filter((k) => !tags.has(portraitView(k).label));
}

export const viewLabels = (keys: readonly PortraitViewKey[]) => keys.map((k) => portraitView(k).label);

export function completionProgressText(name: string, done: number, total: number): string {
  return `正在为「${name}」补参考图 ${done}/${total}（全身造型 / 面部特写）`;
}

export function completionResultText(
  name: string,
  result: { saved: { view: PortraitViewKey }[]; failed: { view: PortraitViewKey; error: string }[] },
): { ok: boolean; text: string } {
  if (result.failed.length) {
    const items = result.failed.map((f) => `${portraitView(f.view).label}（${f.error}）`).join('；');
    return {
      ok: false,
      text: `${name} 的参考图有 ${result.failed.length} 张没出成：${items}，可在角色卡上重试`,
    };
  }
  return {
    ok: true,
    text: `${name} 的参考图已补齐：${viewLabels(result.saved.map((s) => s.view)).join(' / ')}`,
  };
}

// ---- placement of the add form -------------------------------------------------------------------

export interface BookChoice {
  title: string;
  chapters: { no: number; title: string }[];
}

/** The book the form places a record in, as the placement reads it; null when none is chosen. */
export function bookChoiceOf(
  books: readonly { id: string; title: string; chapters: readonly { no: number; title: string }[] }[],
  id: string,
): BookChoice | null {
  const b = books.find((x) => x.id === id);
  return b ? { title: b.title, chapters: b.chapters.map((c) => ({ no: c.no, title: c.title })) } : null;
}

/** The chapter to keep when the book changes: the chosen one when the book has it, else its first. */
export function chapterForBook(book: BookChoice | null, chosen: number): number {
  if (!book) return chosen;
  const nos = [...book.chapters].map((c) => c.no).sort((a, b) => a - b);
  return nos.includes(chosen) ? chosen : (nos[0] ?? 1);
}

export function formPlacement(
  book: BookChoice | null,
  chapterNo: number,
): { workTitle?: string; chapterNo?: number; chapterTitle?: string } {
  const title = book?.title?.trim() ?? '';
  if (!book || !title) return {};
  const ch = book.chapters.find((c) => c.no === chapterNo);
  return { workTitle: title, chapterNo, chapterTitle: ch?.title?.trim() || `第${chapterNo}章` };
}
