// @vitest-environment happy-dom
// The generation toolbar mounted: its pills by mode, the one open menu and its listeners.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';
import StudioBar from './StudioBar.vue';

afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

const base = {
  modelKey: 'm1',
  models: [
    { key: 'm1', label: '快速', creditsPerSecond: 3.4, recommended: true },
    { key: 'm2', label: '电影', creditsPerSecond: 8, available: false, unavailableReason: '上游维护中' },
  ],
  qualityKey: 'std',
  qualities: [
    { key: 'std', label: '标准', creditsPerSecond: 3 },
    { key: 'pro', label: '高清', creditsPerSecond: 5 },
  ],
  seconds: 5,
  durations: [5, 10],
  ratio: '9:16',
  ratios: ['9:16', '1:1', '16:9'],
  credits: 15,
};

const twoSuppliers = [
  { code: 'a', label: '甲引擎', count: 1 },
  { code: 'b', label: '乙引擎', available: false, unavailableNote: '维护' },
];

function bar(props: Record<string, unknown> = {}) {
  return mount(StudioBar, { props: { ...base, ...props }, attachTo: document.body });
}

const press = (el: Element | Document) =>
  el.dispatchEvent(new (window.PointerEvent ?? window.MouseEvent)('pointerdown', { bubbles: true }));

describe('StudioBar pills', () => {
  it.each([
    [false, ['pill-model', 'pill-params', 'pill-sound'], ['pill-timing', 'pill-batch'], '标准 · 5s', '生成'],
    [true, ['pill-model', 'pill-params', 'pill-sound', 'pill-timing', 'pill-batch'], [], '标准', '批量生成'],
  ])('board %s', (boardOnly, shown, hidden, params, go) => {
    const w = bar({ boardOnly, shotTotal: 6 });
    for (const id of shown) expect(w.find(`[data-testid=${id}]`).exists(), id).toBe(true);
    for (const id of hidden) expect(w.find(`[data-testid=${id}]`).exists(), id).toBe(false);
    expect(w.find('[data-testid=pill-params]').text()).toBe(params);
    expect(w.find('[data-testid=bar-generate]').text()).toBe(go);
    w.unmount();
  });

  it('the parameter panel shows duration, ratio and count outside board mode, timing in it', async () => {
    for (const [boardOnly, shown, hidden] of [
      [false, ['params-duration', 'params-ratio', 'params-count'], ['params-timing']],
      [true, ['params-timing'], ['params-duration', 'params-ratio', 'params-count']],
    ] as const) {
      const w = bar({ boardOnly });
      await w.find('[data-testid=pill-params]').trigger('click');
      for (const id of shown) expect(w.find(`[data-testid=${id}]`).exists(), id).toBe(true);
      for (const id of hidden) expect(w.find(`[data-testid=${id}]`).exists(), id).toBe(false);
      w.unmount();
    }
  });

  it('one supplier: no pill; two: the pill and a menu with both, the unavailable one disabled', async () => {
    const one = bar({ suppliers: [twoSuppliers[0]], supplierCode: 'a' });
    expect(one.find('[data-testid=pill-supplier]').exists()).toBe(false);
    one.unmount();
    const w = bar({ suppliers: twoSuppliers, supplierCode: 'a' });
    expect(w.find('[data-testid=pill-supplier]').text()).toBe('甲引擎');
    await w.find('[data-testid=pill-supplier]').trigger('click');
    const items = w.findAll('[data-testid=menu-supplier] button');
    expect(items.map((b) => b.text())).toEqual(['✓甲引擎1档可选', '乙引擎维护']);
    expect(items[1].attributes('disabled')).toBeDefined();
    expect(items[1].attributes('title')).toBe('维护');
    w.unmount();
  });

  it('an unavailable model is listed, cannot be chosen, its reason as tooltip; choosing closes', async () => {
    const w = bar();
    await w.find('[data-testid=pill-model]').trigger('click');
    const m2 = w.find('[data-model=m2]');
    expect(m2.attributes('disabled')).toBeDefined();
    expect(m2.attributes('title')).toBe('上游维护中');
    expect(w.find('[data-model=m1]').text()).toBe('✓快速推荐3积分/秒');
    await m2.trigger('click');
    expect(w.emitted('update:modelKey')).toBeUndefined();
    await w.find('[data-model=m1]').trigger('click');
    expect(w.emitted('update:modelKey')).toEqual([['m1']]);
    expect(w.find('[data-testid=menu-model]').exists()).toBe(false);
    w.unmount();
  });

  it('hasFrame dims the ratios and says the frame decides', async () => {
    const w = bar({ hasFrame: true });
    await w.find('[data-testid=pill-params]').trigger('click');
    const ratio = w.find('[data-testid=params-ratio]');
    expect(ratio.classes()).toContain('dim');
    expect(ratio.find('[data-testid=ratio-by-frame]').text()).toBe('由首帧决定');
    expect(ratio.findAll('button').every((b) => b.attributes('disabled') !== undefined)).toBe(true);
    w.unmount();
    const free = bar({ hasFrame: false });
    await free.find('[data-testid=pill-params]').trigger('click');
    await free.findAll('[data-testid=params-ratio] button')[2].trigger('click');
    expect(free.emitted('update:ratio')).toEqual([['16:9']]);
    free.unmount();
  });
});

describe('one menu', () => {
  it('one at a time; a press inside stays, outside closes; Escape closes; nothing opens while busy', async () => {
    const w = bar({ suppliers: twoSuppliers, supplierCode: 'a' });
    await w.find('[data-testid=pill-model]').trigger('click');
    await w.find('[data-testid=pill-supplier]').trigger('click');
    expect(w.find('[data-testid=menu-model]').exists()).toBe(false);
    expect(w.find('[data-testid=menu-supplier]').exists()).toBe(true);
    press(w.find('[data-testid=menu-supplier]').element);
    await w.vm.$nextTick();
    expect(w.find('[data-testid=menu-supplier]').exists()).toBe(true);
    press(document.body);
    await w.vm.$nextTick();
    expect(w.find('[data-testid=menu-supplier]').exists()).toBe(false);
    await w.find('[data-testid=pill-params]').trigger('click');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await w.vm.$nextTick();
    expect(w.find('[data-testid=params-panel]').exists()).toBe(false);
    // Pressing an open pill again closes it.
    await w.find('[data-testid=pill-model]').trigger('click');
    await w.find('[data-testid=pill-model]').trigger('click');
    expect(w.find('[data-testid=menu-model]').exists()).toBe(false);
    await w.setProps({ busy: true });
    await w.find('[data-testid=pill-model]').trigger('click');
    expect(w.find('[data-testid=menu-model]').exists()).toBe(false);
    expect(w.find('[data-testid=bar-generate]').attributes('disabled')).toBeDefined();
    w.unmount();
  });

  it('no document listeners are left after unmount', () => {
    const add = vi.spyOn(document, 'addEventListener');
    const remove = vi.spyOn(document, 'removeEventListener');
    const w = bar();
    const added = add.mock.calls.map((c) => [c[0], c[1], c[2]]);
    expect(added.length).toBeGreaterThan(0);
    w.unmount();
    const removed = remove.mock.calls.map((c) => [c[0], c[1], c[2]]);
    expect(removed).toEqual(expect.arrayContaining(added));
  });

  it('generate is emitted unless disabled, with the hint as title', async () => {
    const w = bar({ genDisabled: true, genDisabledHint: '先选章节' });
    const go = w.find('[data-testid=bar-generate]');
    expect(go.attributes('title')).toBe('先选章节');
    await go.trigger('click');
    expect(w.emitted('generate')).toBeUndefined();
    await w.setProps({ genDisabled: false });
    await go.trigger('click');
    expect(w.emitted('generate')).toHaveLength(1);
    w.unmount();
  });
});
