// The rules of the three shared dialogs, kept apart from their components: the cost dialog's
// lines and its one waiting answer, the cast picker's counts, search and groups, and the
// lightbox's zoom, pan, wrap and keys.

// ---- AiCostDialog ------------------------------------------------------------------------

export interface AiCostRequest {
  title: string;
  /** 0 means free. */
  credits: number;
  /** The number of items the cost covers. */
  shots?: number;
  /** The price of each item, when the items are priced one by one (they add up to `credits`). */
  perItem?: readonly number[];
  unitLabel?: string;
  /** The user's credits; when absent nothing about the balance is shown or checked. */
  balance?: number;
  pricingNote?: string;
  failRate?: string;
  lines?: string[];
  freeNote?: string;
  confirmText?: string;
}

export interface AiCostView {
  free: boolean;
  /** "预计消耗 <credits> 积分", or null when free. */
  headline: string | null;
  /** How the items add up to the cost: "（<shots> <unit> × <price>/<unit>）", one such part for
   *  each price when the items' prices differ, "+ <rest>" for what an even price leaves; or null. */
  unitPrice: string | null;
  /** "当前余额 <balance> 积分", or null without a balance. */
  balanceLine: string | null;
  /** The balance is smaller than the cost: the line is marked and offers "充值". */
  short: boolean;
  freeNote: string | null;
  confirmText: string;
  confirmDisabled: boolean;
}

export const TOP_UP_ROUTE = '/credits';

export function groupThousands(n: number): string {
  return Math.trunc(n).toLocaleString('en-US');
}

// The figures shown always add up to the cost: the items grouped by their own prices when those
// are known and sum to it, else an even share and the remainder.
function unitPriceText(credits: number, shots: number, perItem: readonly number[] | undefined, unit: string) {
  const known =
    perItem && perItem.length === shots && perItem.reduce((n, c) => n + c, 0) === credits ? perItem : null;
  if (known) {
    const counts = new Map<number, number>();
    for (const c of known) counts.set(c, (counts.get(c) ?? 0) + 1);
    const parts = [...counts].map(([price, n]) => `${n} ${unit} × ${price}/${unit}`);
    return `（${parts.join(' + ')}）`;
  }
  const each = Math.floor(credits / shots);
  const rest = credits - each * shots;
  return `（${shots} ${unit} × ${each}/${unit}${rest ? ` + ${rest}` : ''}）`;
}

export function aiCostView(req: AiCostRequest): AiCostView {
  const free = !(req.credits > 0);
  const unit = req.unitLabel || '镜';
  const hasBalance = typeof req.balance === 'number' && Number.isFinite(req.balance);
  const short = !free && hasBalance && req.balance! < req.credits;
  return {
    free,
    headline: free ? null : `预计消耗 ${req.credits} 积分`,
    unitPrice:
      !free && req.shots && req.shots > 0 ? unitPriceText(req.credits, req.shots, req.perItem, unit) : null,
    balanceLine: !free && hasBalance ? `当前余额 ${groupThousands(req.balance!)} 积分` : null,
    short,
    freeNote: free ? req.freeNote || '本次不消耗积分' : null,
    confirmText: req.confirmText || (free ? '继续' : '确认消耗'),
    confirmDisabled: hasBalance && req.balance! < req.credits,
  };
}

/**
 * The one request a cost dialog shows at a time. A second `open` while one waits answers the
 * waiting caller with false (as if cancelled) and shows the new request.
 */
export class CostPrompt {
  private pending: { req: AiCostRequest; resolve: (ok: boolean) => void } | null = null;

  get current(): AiCostRequest | null {
    return this.pending?.req ?? null;
  }

  open(req: AiCostRequest): Promise<boolean> {
    this.answer(false);
    return new Promise<boolean>((resolve) => {
      this.pending = { req, resolve };
    });
  }

  /** Answers the shown request and closes it; nothing when none is shown. */
  answer(ok: boolean): void {
    const p = this.pending;
    this.pending = null;
    p?.resolve(ok);
  }
}

// ---- CastPicker --------------------------------------------------------------------------

export interface CastChoice {
  id: string;
  kind: 'character' | 'asset';
  name: string;
  sub: string;
  imageUrl: string;
}

export function chosenCount(choices: readonly CastChoice[], activeIds: readonly string[]): number {
  const active = new Set(activeIds);
  return choices.filter((c) => active.has(c.id)).length;
}

export function castCountText(
  choices: readonly CastChoice[],
  activeIds: readonly string[],
  max: number,
): string {
  return `共 ${choices.length} 个 · 已选 ${chosenCount(choices, activeIds)}/${max}`;
}

export function filterChoices(choices: readonly CastChoice[], query: string): CastChoice[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...choices];
  return choices.filter(
    (c) =>
      String(c.name ?? '')
        .toLowerCase()
        .includes(q) ||
      String(c.sub ?? '')
        .toLowerCase()
        .includes(q),
  );
}

export interface CastGroup {
  label: '角色库' | '素材图';
  items: CastChoice[];
}

/** Characters first, then pictures; an empty group is left out. */
export function groupChoices(matches: readonly CastChoice[]): CastGroup[] {
  const groups: CastGroup[] = [
    { label: '角色库', items: matches.filter((c) => c.kind === 'character') },
    { label: '素材图', items: matches.filter((c) => c.kind === 'asset') },
  ];
  return groups.filter((g) => g.items.length > 0);
}

export function choiceHint(chosen: boolean, mode: string): string {
  const reference = mode === 'reference';
  if (chosen) return reference ? '已选为参考图（再点取消）' : '点击移出演员表';
  return reference ? '点击选为参考图' : '点击加入演员表';
}

export function noMatchText(query: string): string {
  return `没有匹配「${query.trim()}」的角色或素材`;
}

// ---- ImageLightbox -----------------------------------------------------------------------

export interface LightboxItem {
  src: string;
  title?: string;
  desc?: string;
}

export interface LightboxView {
  scale: number;
  x: number;
  y: number;
}

export const MIN_SCALE = 1;
export const MAX_SCALE = 8;
export const WHEEL_FACTOR = 1.15;
export const KEY_ZOOM_FACTOR = 1.25;

export function resetView(): LightboxView {
  return { scale: 1, x: 0, y: 0 };
}

export function zoomView(view: LightboxView, factor: number): LightboxView {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, view.scale * factor));
  return scale === MIN_SCALE ? { scale, x: 0, y: 0 } : { ...view, scale };
}

/** Wheel up zooms in, wheel down zooms out. */
export function wheelView(view: LightboxView, deltaY: number): LightboxView {
  if (deltaY === 0) return view;
  return zoomView(view, deltaY < 0 ? WHEEL_FACTOR : 1 / WHEEL_FACTOR);
}

export function doubleClickView(view: LightboxView): LightboxView {
  return view.scale > MIN_SCALE ? resetView() : zoomView(view, 2);
}

/** Index i wrapped into 0..length−1; null when there is nothing to move between. */
export function wrapIndex(i: number, length: number): number | null {
  if (length <= 1) return null;
  return ((i % length) + length) % length;
}

/** A drag starts only while zoomed in. */
export function canDrag(view: LightboxView): boolean {
  return view.scale > MIN_SCALE;
}

export function panView(
  start: LightboxView,
  press: { x: number; y: number },
  now: { x: number; y: number },
): LightboxView {
  return { ...start, x: start.x + (now.x - press.x), y: start.y + (now.y - press.y) };
}

export type LightboxKeyAction = 'close' | 'prev' | 'next' | 'zoomIn' | 'zoomOut' | 'reset';

/** The action of a key heard while open; null for keys the lightbox leaves alone. */
export function lightboxKeyAction(key: string): LightboxKeyAction | null {
  switch (key) {
    case 'Escape':
      return 'close';
    case 'ArrowLeft':
      return 'prev';
    case 'ArrowRight':
      return 'next';
    case '+':
    case '=':
      return 'zoomIn';
    case '-':
    case '_':
      return 'zoomOut';
    case '0':
      return 'reset';
    default:
      return null;
  }
}

export interface LightboxControls {
  showNav: boolean;
  counter: string | null;
  percent: string;
  zoomOutDisabled: boolean;
  zoomInDisabled: boolean;
  resetDisabled: boolean;
  hint: string;
}

export function lightboxControls(view: LightboxView, index: number, length: number): LightboxControls {
  const many = length > 1;
  const zoomed = view.scale > MIN_SCALE;
  return {
    showNav: many,
    counter: many ? `${index + 1} / ${length}` : null,
    percent: `${Math.round(view.scale * 100)}%`,
    zoomOutDisabled: view.scale <= MIN_SCALE,
    zoomInDisabled: view.scale >= MAX_SCALE,
    resetDisabled: view.scale === MIN_SCALE && view.x === 0 && view.y === 0,
    hint:
      '滚轮缩放 · 放大后拖拽移动 · 双击' +
      (zoomed ? '还原' : '放大') +
      (many ? ' · ←/→ 切换' : '') +
      ' · Esc 关闭',
  };
}
