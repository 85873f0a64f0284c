import { describe, expect, it } from 'vitest';
import {
  CostPrompt,
  aiCostView,
  castCountText,
  choiceHint,
  doubleClickView,
  filterChoices,
  groupChoices,
  lightboxControls,
  lightboxKeyAction,
  noMatchText,
  panView,
  canDrag,
  resetView,
  wheelView,
  wrapIndex,
  zoomView,
  type CastChoice,
} from './dialogRules';

describe('AiCostDialog', () => {
  it.each([
    [
      'an even share and what it leaves',
      { title: 't', credits: 120, shots: 7 },
      {
        headline: '预计消耗 120 积分',
        unitPrice: '（7 镜 × 17/镜 + 1）',
        balanceLine: null,
        confirmText: '确认消耗',
      },
    ],
    ['no shots, no unit price', { title: 't', credits: 120 }, { unitPrice: null, confirmDisabled: false }],
    ['own unit', { title: 't', credits: 30, shots: 3, unitLabel: '张' }, { unitPrice: '（3 张 × 10/张）' }],
    [
      'shots priced one by one',
      { title: 't', credits: 40, shots: 3, perItem: [13, 14, 13] },
      { unitPrice: '（2 镜 × 13/镜 + 1 镜 × 14/镜）' },
    ],
    [
      'prices that do not add up are not shown',
      { title: 't', credits: 40, shots: 3, perItem: [13, 13, 13] },
      { unitPrice: '（3 镜 × 13/镜 + 1）' },
    ],
    [
      'a short balance',
      { title: 't', credits: 80, balance: 50 },
      { balanceLine: '当前余额 50 积分', short: true, confirmDisabled: true },
    ],
    [
      'enough, grouped',
      { title: 't', credits: 80, balance: 12345 },
      { balanceLine: '当前余额 12,345 积分', short: false, confirmDisabled: false },
    ],
    [
      'free',
      { title: 't', credits: 0 },
      { free: true, headline: null, freeNote: '本次不消耗积分', confirmText: '继续', confirmDisabled: false },
    ],
    [
      'free, own note',
      { title: 't', credits: 0, freeNote: '本次免费额度内' },
      { freeNote: '本次免费额度内' },
    ],
    ['own confirm text', { title: 't', credits: 5, confirmText: '开始润色' }, { confirmText: '开始润色' }],
  ])('%s', (_n, req, want) => expect(aiCostView(req)).toMatchObject(want));

  it('a second open answers the waiting caller with false', async () => {
    const p = new CostPrompt();
    const first = p.open({ title: 'a', credits: 1 });
    const second = p.open({ title: 'b', credits: 2 });
    await expect(first).resolves.toBe(false);
    expect(p.current?.title).toBe('b');
    p.answer(true);
    await expect(second).resolves.toBe(true);
    expect(p.current).toBeNull();
    p.answer(true);
  });
});

describe('CastPicker', () => {
  const c = (id: string, kind: CastChoice['kind'], name: string, sub = ''): CastChoice => ({
    id,
    kind,
    name,
    sub,
    imageUrl: '',
  });
  const choices = [
    c('1', 'character', '顾倾城', '女主'),
    c('2', 'character', 'Lu Chen', '男主'),
    c('3', 'asset', '雨巷', '夜景'),
  ];

  it('counts only chosen ids among the choices', () => {
    expect(castCountText(choices, ['1', '3', 'gone'], 4)).toBe('共 3 个 · 已选 2/4');
  });

  it.each([
    ['', ['1', '2', '3'], ['角色库', '素材图']],
    ['  LU ', ['2'], ['角色库']],
    ['夜景', ['3'], ['素材图']],
    ['男主', ['2'], ['角色库']],
    ['无', [], []],
  ])('query %j', (q, ids, groups) => {
    const m = filterChoices(choices, q);
    expect(m.map((x) => x.id)).toEqual(ids);
    expect(groupChoices(m).map((g) => g.label)).toEqual(groups);
  });

  it.each([
    [true, 'reference', '已选为参考图（再点取消）'],
    [true, 'cast', '点击移出演员表'],
    [false, 'reference', '点击选为参考图'],
    [false, '', '点击加入演员表'],
  ])('hint chosen=%s mode=%s', (chosen, mode, hint) => expect(choiceHint(chosen, mode)).toBe(hint));

  it('no match', () => expect(noMatchText(' 龙 ')).toBe('没有匹配「龙」的角色或素材'));
});

describe('ImageLightbox', () => {
  it.each([
    ['zoom in', { scale: 1, x: 0, y: 0 }, 2, { scale: 2, x: 0, y: 0 }],
    ['clamped at 8', { scale: 6, x: 5, y: 5 }, 2, { scale: 8, x: 5, y: 5 }],
    ['down to 1 resets the pan', { scale: 1.2, x: 30, y: -4 }, 1 / 1.25, { scale: 1, x: 0, y: 0 }],
    ['never below 1', { scale: 1, x: 0, y: 0 }, 0.5, { scale: 1, x: 0, y: 0 }],
  ])('%s', (_n, view, f, want) => expect(zoomView(view, f)).toEqual(want));

  it('wheel, double-click and drag', () => {
    expect(wheelView(resetView(), -1).scale).toBeCloseTo(1.15);
    expect(wheelView({ scale: 2, x: 1, y: 1 }, 1).scale).toBeCloseTo(2 / 1.15);
    expect(doubleClickView(resetView()).scale).toBe(2);
    expect(doubleClickView({ scale: 3, x: 9, y: 9 })).toEqual(resetView());
    expect(canDrag(resetView())).toBe(false);
    expect(canDrag({ scale: 1.5, x: 0, y: 0 })).toBe(true);
    expect(panView({ scale: 2, x: 10, y: 0 }, { x: 100, y: 100 }, { x: 90, y: 130 })).toEqual({
      scale: 2,
      x: 0,
      y: 30,
    });
  });

  it.each([
    [-1, 3, 2],
    [3, 3, 0],
    [1, 3, 1],
    [1, 1, null],
    [0, 0, null],
  ])('wrap %i in %i → %j', (i, n, want) => expect(wrapIndex(i, n)).toBe(want));

  it.each([
    ['Escape', 'close'],
    ['ArrowLeft', 'prev'],
    ['ArrowRight', 'next'],
    ['+', 'zoomIn'],
    ['=', 'zoomIn'],
    ['-', 'zoomOut'],
    ['_', 'zoomOut'],
    ['0', 'reset'],
    ['a', null],
  ])('key %s', (key, action) => expect(lightboxKeyAction(key)).toBe(action));

  it('controls for one item and for three', () => {
    expect(lightboxControls(resetView(), 0, 1)).toEqual({
      showNav: false,
      counter: null,
      percent: '100%',
      zoomOutDisabled: true,
      zoomInDisabled: false,
      resetDisabled: true,
      hint: '滚轮缩放 · 放大后拖拽移动 · 双击放大 · Esc 关闭',
    });
    expect(lightboxControls({ scale: 8, x: 0, y: 0 }, 1, 3)).toMatchObject({
      showNav: true,
      counter: '2 / 3',
      percent: '800%',
      zoomOutDisabled: false,
      zoomInDisabled: true,
      resetDisabled: false,
      hint: '滚轮缩放 · 放大后拖拽移动 · 双击还原 · ←/→ 切换 · Esc 关闭',
    });
  });
});
