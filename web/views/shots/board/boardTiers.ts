// Whole-second timing of a board: re-timing one shot while the board's total stays fixed, the
// run-status buckets and the pager of the panel, and the fit of a board to the clip lengths a
// video model can render (short shots raised to a tier, long shots split into several shots).
import type { BoardShot, ShotLine } from './boardShot';
import { SHOT_DETAIL_FIELDS } from './boardShot';
import { splitSecondsByWeight } from '../split/shotSplit';

export { splitSecondsByWeight };

export const SHOT_PAGE_SIZE = 10;

// ---- re-timing ---------------------------------------------------------------------------------

export interface RebalanceResult {
  ok: boolean;
  durations: number[];
  moved: Array<{ index: number; delta: number }>;
  reason?: string;
}

export const BAD_INDEX_REASON = '镜头序号不对';
export const SINGLE_SHOT_REASON = '只有一个镜头时，请直接改上面的「生成时长」';
export const restTooShortReason = (others: number, most: number) =>
  `其余 ${others} 个镜头每段至少 1 秒，这一段最多只能 ${most} 秒`;

const wholeAtLeastOne = (v: unknown) =>
  typeof v === 'number' && Number.isFinite(v) ? Math.max(1, Math.floor(v)) : 1;

export function rebalanceShotSeconds(
  durations: readonly unknown[],
  index: number,
  value: unknown,
  total: unknown,
): RebalanceResult {
  const ds = (Array.isArray(durations) ? durations : []).map(wholeAtLeastOne);
  const t = wholeAtLeastOne(total);
  const n = ds.length;
  if (!Number.isInteger(index) || index < 0 || index >= n)
    return { ok: false, durations: ds, moved: [], reason: BAD_INDEX_REASON };
  const v = Math.min(t, wholeAtLeastOne(value));
  const sum = ds.reduce((a, b) => a + b, 0);
  if (v === ds[index] && sum === t) return { ok: true, durations: ds, moved: [] };
  if (n === 1)
    return v === t
      ? { ok: true, durations: [t], moved: [] }
      : { ok: false, durations: ds, moved: [], reason: SINGLE_SHOT_REASON };
  const rest = t - v;
  if (rest < n - 1)
    return { ok: false, durations: ds, moved: [], reason: restTooShortReason(n - 1, t - (n - 1)) };
  const others = ds.filter((_d, i) => i !== index);
  const shared = splitSecondsByWeight(others, rest);
  const out: number[] = [];
  const moved: RebalanceResult['moved'] = [];
  let k = 0;
  ds.forEach((d, i) => {
    if (i === index) {
      out.push(v);
      return;
    }
    const nd = shared[k++];
    out.push(nd);
    if (nd !== d) moved.push({ index: i, delta: nd - d });
  });
  return { ok: true, durations: out, moved };
}

/** The seconds of a board re-shared after adding or removing shots: the total stays. */
export function retimeToCount(
  existing: readonly number[],
  newShots: readonly boolean[],
  total: unknown,
  durMax: number,
): number[] {
  const t = Math.max(1, typeof total === 'number' && Number.isFinite(total) ? Math.floor(total) : 1);
  const positive = existing.filter((s) => typeof s === 'number' && s > 0);
  const avg = positive.length ? positive.reduce((a, b) => a + b, 0) / positive.length : 1;
  const fresh = Math.min(Math.max(1, Math.round(avg)), Math.max(1, durMax));
  let k = 0;
  const weights = newShots.map((isNew) => (isNew ? fresh : (existing[k++] ?? fresh)));
  return splitSecondsByWeight(weights, t);
}

/** The longest one shot may take when the others keep at least a second each. */
export function shotSecondsMax(total: number, count: number, durMax: number): number {
  return Math.max(1, Math.min(Math.floor(total) - (count - 1), Math.floor(durMax)));
}

// ---- buckets and pages -------------------------------------------------------------------------

export type ShotBucket = 'busy' | 'bad' | 'done' | 'todo';
export type ShotFilter = 'all' | ShotBucket;

export const SHOT_FILTERS: ReadonlyArray<{ key: ShotFilter; label: string }> = [
  { key: 'all', label: '全部' },
  { key: 'done', label: '已生成' },
  { key: 'todo', label: '未生成' },
  { key: 'busy', label: '出片中' },
  { key: 'bad', label: '失败' },
];

export function shotRunBucket(status: string | null | undefined, done: boolean): ShotBucket {
  if (status === 'quoting' || status === 'submitting' || status === 'rendering') return 'busy';
  if (status === 'failed') return 'bad';
  if (status === 'succeed' || done) return 'done';
  return 'todo';
}

export function filterShotIndices(buckets: readonly ShotBucket[], filter: ShotFilter): number[] {
  const out: number[] = [];
  buckets.forEach((b, i) => {
    if (filter === 'all' || b === filter) out.push(i);
  });
  return out;
}

export interface PageSlice {
  page: number;
  totalPages: number;
  from: number;
  to: number;
  indices: number[];
}

export function pageSlice(indices: readonly number[], page: number, size: number): PageSlice {
  const count = indices.length;
  if (!(size > 0)) return { page: 1, totalPages: 1, from: count ? 1 : 0, to: count, indices: [...indices] };
  const totalPages = Math.max(1, Math.ceil(count / size));
  const p = Math.min(totalPages, Math.max(1, Number.isFinite(page) ? Math.floor(page) : 1));
  const start = (p - 1) * size;
  return {
    page: p,
    totalPages,
    from: count ? start + 1 : 0,
    to: Math.min(count, start + size),
    indices: indices.slice(start, start + size),
  };
}

export function pageOfIndex(indices: readonly number[], index: number, size: number): number {
  const at = indices.indexOf(index);
  if (at < 0 || !(size > 0)) return 1;
  return Math.floor(at / size) + 1;
}

// ---- duration tiers ----------------------------------------------------------------------------

export function durationTiers(durations: unknown): number[] {
  const list = Array.isArray(durations) ? durations : [];
  const out: number[] = [];
  for (const d of list) {
    const n =
      typeof d === 'number' ? Math.round(d) : typeof d === 'string' && d.trim() ? Math.round(Number(d)) : NaN;
    if (Number.isFinite(n) && n > 0 && !out.includes(n)) out.push(n);
  }
  return out.sort((a, b) => a - b);
}

export interface PackedClips {
  want: number;
  clips: number[];
  packed: number;
  slack: number;
}

const roundedAtLeastOne = (v: unknown) =>
  typeof v === 'number' && Number.isFinite(v) ? Math.max(1, Math.round(v)) : 1;

export function packClips(seconds: unknown, durations: unknown): PackedClips {
  const want = roundedAtLeastOne(seconds);
  const tiers = durationTiers(durations);
  if (!tiers.length) return { want, clips: [want], packed: want, slack: 0 };
  const longest = tiers[tiers.length - 1];
  const clips: number[] = [];
  let rest = want;
  while (rest > longest) {
    clips.push(longest);
    rest -= longest;
  }
  clips.push(tiers.find((t) => t >= rest) ?? longest);
  const packed = clips.reduce((a, b) => a + b, 0);
  return { want, clips, packed, slack: packed - want };
}

function unbrokenRun(tiers: readonly number[]): boolean {
  if (tiers.length < 2) return false;
  return tiers[tiers.length - 1] - tiers[0] === tiers.length - 1;
}

export function tierPlan(seconds: unknown, tiers: readonly number[]): number[] {
  const t = roundedAtLeastOne(seconds);
  if (!tiers.length) return [t];
  const shortest = tiers[0];
  const longest = tiers[tiers.length - 1];
  if (t <= longest) return [t < shortest ? shortest : (tiers.find((x) => x >= t) ?? longest)];
  if (unbrokenRun(tiers)) {
    const k = Math.ceil(t / longest);
    const base = Math.floor(t / k);
    const extra = t % k;
    return Array.from({ length: k }, (_x, i) =>
      Math.min(longest, Math.max(shortest, base + (i < extra ? 1 : 0))),
    );
  }
  return packClips(t, tiers).clips;
}

/** A description cut after its sentences into `n` parts; too few sentences: the whole text each. */
export function descriptionParts(text: string, n: number): string[] {
  if (!text.trim()) return Array.from({ length: n }, () => '');
  if (n === 1) return [text];
  const sentences = (text.match(/[^。！？；!?;…]*[。！？；!?;…]+|[^。！？；!?;…]+$/g) ?? [])
    .map((s) => s.trim())
    .filter((s) => s !== '');
  if (sentences.length < n) return Array.from({ length: n }, () => text);
  const parts: string[] = [];
  let current = '';
  let used = 0;
  sentences.forEach((s, i) => {
    current += s;
    used = i + 1;
    const closed = parts.length;
    if (closed < n - 1 && used >= Math.floor(((closed + 1) * sentences.length) / n)) {
      parts.push(current);
      current = '';
    }
  });
  if (current) parts.push(current);
  while (parts.length < n) parts.push('');
  return parts;
}

/** Lines spread over `n` pieces: one each from the first, or consecutive runs. */
export function lineShares(lines: readonly ShotLine[] | undefined, n: number): ShotLine[][] {
  const said = (lines ?? []).filter((l) => l && typeof l.text === 'string' && l.text.trim() !== '');
  const shares: ShotLine[][] = Array.from({ length: n }, () => []);
  if (!said.length) return shares;
  if (said.length <= n) {
    said.forEach((l, i) => shares[i].push({ ...l }));
    return shares;
  }
  const base = Math.floor(said.length / n);
  const extra = said.length % n;
  let at = 0;
  for (let i = 0; i < n; i++) {
    const len = base + (i < extra ? 1 : 0);
    shares[i] = said.slice(at, at + len).map((l) => ({ ...l }));
    at += len;
  }
  return shares;
}

function copyShot(shot: BoardShot): BoardShot {
  return JSON.parse(JSON.stringify(shot)) as BoardShot;
}

export function splitShotIntoPieces(shot: BoardShot, pieces: readonly number[]): BoardShot[] {
  if (pieces.length === 1) return [{ ...copyShot(shot), duration: pieces[0] }];
  const n = pieces.length;
  const texts = descriptionParts(typeof shot.prompt === 'string' ? shot.prompt : '', n);
  const shares = lineShares(shot.lines, n);
  return pieces.map((sec, i) => {
    const piece = copyShot(shot);
    piece.prompt = texts[i] || shot.prompt;
    piece.duration = sec;
    if (shares[i].length) piece.lines = shares[i];
    else delete piece.lines;
    for (const f of SHOT_DETAIL_FIELDS) {
      if (f === 'staging') continue;
      const v = piece[f];
      if (v === undefined || v === null || (typeof v === 'string' && v.trim() === '')) delete piece[f];
    }
    if (i > 0) delete piece.expressionTo;
    return piece;
  });
}

export type TierChangeKind = 'keep' | 'raise' | 'split';

export interface TierChange {
  index: number;
  from: number;
  to: number[];
  kind: TierChangeKind;
  note: string;
}

export interface TierFit {
  shots: BoardShot[];
  changes: TierChange[];
  added: number;
}

export function normalizeShotsToTiers(shots: readonly BoardShot[], durations: unknown): TierFit {
  const tiers = durationTiers(durations);
  const list = Array.isArray(shots) ? shots : [];
  if (!tiers.length || !list.length) return { shots: list.map(copyShot), changes: [], added: 0 };
  const shortest = tiers[0];
  const longest = tiers[tiers.length - 1];
  const out: BoardShot[] = [];
  const changes: TierChange[] = [];
  list.forEach((shot, index) => {
    const v = roundedAtLeastOne(shot.duration);
    const plan = tierPlan(v, tiers);
    if (plan.length === 1) {
      const k = plan[0];
      if (k === v) {
        changes.push({ index, from: v, to: [k], kind: 'keep', note: '' });
      } else {
        const why = k < v ? '这一档最短就是' : '这一档最短';
        changes.push({
          index,
          from: v,
          to: [k],
          kind: 'raise',
          note: `镜头${index + 1}：${v} 秒 → ${k} 秒（${why} ${shortest} 秒）`,
        });
      }
      out.push({ ...copyShot(shot), duration: k });
      return;
    }
    changes.push({
      index,
      from: v,
      to: plan,
      kind: 'split',
      note: `镜头${index + 1}：${v} 秒超过单条最长 ${longest} 秒，已拆成 ${plan.length} 镜（${plan.join(' + ')} 秒）`,
    });
    out.push(...splitShotIntoPieces(shot, plan));
  });
  return { shots: out, changes, added: out.length - list.length };
}

export function tierChangeSummary(result: Pick<TierFit, 'changes'>): string {
  const notes = result.changes.filter((c) => c.kind !== 'keep').map((c) => c.note);
  if (!notes.length) return '';
  if (notes.length <= 3) return notes.join('；');
  return `${notes.slice(0, 3).join('；')}；另有 ${notes.length - 3} 处同样调整`;
}

/** Whether a fit changed anything (only then does the board get replaced). */
export function fitChanged(result: Pick<TierFit, 'changes'>): boolean {
  return result.changes.some((c) => c.kind !== 'keep');
}

// ---- the five moments of a fit -----------------------------------------------------------------

export type FitMoment = 'split' | 'cached' | 'model' | 'batch' | 'single';

export interface FitMessage {
  type: 'info' | 'warning';
  text: string;
  duration: number;
  /** The batch's confirmation line. */
  confirmLine?: string;
  /** The submission does not go ahead. */
  stop?: boolean;
}

export function fitMessage(moment: FitMoment, summary: string, modelLabel = ''): FitMessage {
  switch (moment) {
    case 'split':
      return {
        type: 'info',
        duration: 9000,
        text: `已按当前型号能出的秒数整理镜头：${summary}（内容一句没少，只是多出几镜）`,
      };
    case 'cached':
      return { type: 'info', duration: 8000, text: `这份分镜的秒数已按当前型号整理：${summary}` };
    case 'model':
      return {
        type: 'info',
        duration: 9000,
        text: `型号已换成「${modelLabel}」，镜头秒数随之整理：${summary}`,
      };
    case 'batch':
      return {
        type: 'info',
        duration: 9000,
        text: `镜头秒数已按当前型号能出的区间整理：${summary}（内容没少，只是多出几镜）`,
        confirmLine: `镜头已按型号档位整理：${summary}`,
      };
    case 'single':
      return {
        type: 'warning',
        duration: 9000,
        stop: true,
        text: `这一镜的秒数超出当前型号能出的范围，已整理镜头表：${summary} —— 请重新点这一镜`,
      };
  }
}

/** Fits a board at one of the five moments: the new board and its message, or nothing when all keep. */
export function fitBoardAt(
  moment: FitMoment,
  shots: readonly BoardShot[],
  durations: unknown,
  modelLabel = '',
): { shots: BoardShot[]; message: FitMessage; fit: TierFit } | null {
  const fit = normalizeShotsToTiers(shots, durations);
  if (!fitChanged(fit)) return null;
  return { shots: fit.shots, message: fitMessage(moment, tierChangeSummary(fit), modelLabel), fit };
}

// ---- run labels --------------------------------------------------------------------------------

export const RUN_STATUS_LABELS: Record<string, string> = {
  quoting: '核价中…',
  submitting: '提交中…',
  rendering: '出片中…',
  succeed: '已出片',
  failed: '没出成',
};

export function runStatusLabel(status: string | null | undefined): string {
  return (status && RUN_STATUS_LABELS[status]) || '未生成';
}

const REASON_MAP: ReadonlyArray<{ test: RegExp; reason: string }> = [
  { test: /锁定|许可范围|没有符合本镜需求|不在允许清单/, reason: '上游暂时接不上' },
  { test: /装不下|最长\s*\d+\s*秒|秒档/, reason: '这一镜的秒数超出了上游能出的范围' },
  { test: /积分|余额不足/, reason: '积分不够' },
  { test: /超时|timeout|网络|network/i, reason: '网络不稳' },
];

export function failedRunReason(note: unknown): string {
  const text = typeof note === 'string' ? note : '';
  if (!text) return '';
  return REASON_MAP.find((r) => r.test.test(text))?.reason ?? '';
}

export function runTooltip(run: { status?: string; note?: string } | null | undefined): string {
  if (!run) return '';
  if (run.status === 'failed') {
    const reason = failedRunReason(run.note);
    return `这一镜没出成${reason ? `：${reason}` : ''}。点右侧「重出」再试；一直不行，到「出片任务」页看处理办法（技术原因也已记录，供我们排查）。`;
  }
  return run.note ?? '';
}
