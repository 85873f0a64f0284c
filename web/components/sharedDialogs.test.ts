// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory, createRouter } from 'vue-router';
import { defineComponent, h, nextTick } from 'vue';
import AiCostDialog from './AiCostDialog.vue';
import CastPicker from './CastPicker.vue';
import ImageLightbox from './ImageLightbox.vue';
import type { AiCostRequest, CastChoice, LightboxItem } from './dialogRules';

function router() {
  return createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/:p(.*)*', component: defineComponent({ render: () => h('div') }) }],
  });
}

type CostApi = { open(r: AiCostRequest): Promise<boolean> };

async function costDialog() {
  const r = router();
  await r.push('/novel');
  const w = mount(AiCostDialog, { global: { plugins: [r] }, attachTo: document.body });
  return { w, r, api: w.vm as unknown as CostApi };
}

describe('AiCostDialog', () => {
  it('a short balance disables confirm; 充值 answers false and goes to /credits', async () => {
    const { w, r, api } = await costDialog();
    const answer = api.open({ title: '润色', credits: 80, balance: 50, shots: 7 });
    await nextTick();
    expect(w.find('[data-testid=acd-balance]').text()).toBe('当前余额 50 积分 —— 不足，请先充值');
    expect(w.find('[data-testid=acd-confirm]').attributes('disabled')).toBeDefined();
    expect(w.find('[data-testid=acd-unit]').text()).toBe('（7 镜 × 11/镜 + 3）');
    await w.find('.acd-topup').trigger('click');
    await expect(answer).resolves.toBe(false);
    await flushPromises();
    expect(r.currentRoute.value.path).toBe('/credits');
    expect(w.find('[data-testid=ai-cost-dialog]').exists()).toBe(false);
    w.unmount();
  });

  it('confirm answers true; free requests say 继续', async () => {
    const { w, api } = await costDialog();
    const answer = api.open({
      title: '卡文急救',
      credits: 0,
      freeNote: '本次免费额度内',
      lines: ['一', '二'],
    });
    await nextTick();
    expect(w.text()).toContain('本次免费额度内');
    expect(w.findAll('li').map((li) => li.text())).toEqual(['一', '二']);
    const confirm = w.find('[data-testid=acd-confirm]');
    expect(confirm.text()).toBe('继续');
    await confirm.trigger('click');
    await expect(answer).resolves.toBe(true);
    w.unmount();
  });

  it('a second open answers the first with false; a click beside the card cancels', async () => {
    const { w, api } = await costDialog();
    const first = api.open({ title: 'A', credits: 5 });
    const second = api.open({ title: 'B', credits: 5 });
    await expect(first).resolves.toBe(false);
    await nextTick();
    expect(w.find('.acd-title').text()).toBe('B');
    await w.find('[data-testid=ai-cost-dialog]').trigger('click');
    await expect(second).resolves.toBe(false);
    w.unmount();
  });
});

describe('CastPicker', () => {
  const c = (id: string, kind: CastChoice['kind'], name: string, imageUrl = ''): CastChoice => ({
    id,
    kind,
    name,
    sub: '',
    imageUrl,
  });
  const choices = [
    c('1', 'character', '顾倾城', 'https://cdn.example/a.png'),
    c('2', 'asset', '雨巷', 'javascript:alert(1)'),
  ];

  it('counts, groups, hints and reports clicks', async () => {
    const w = mount(CastPicker, { props: { choices, activeIds: ['1', 'gone'], max: 3, mode: 'reference' } });
    expect(w.find('[data-testid=cp-count]').text()).toBe('共 2 个 · 已选 1/3');
    expect(w.findAll('[data-testid=cp-group] h4').map((x) => x.text())).toEqual([
      '角色库（1）',
      '素材图（1）',
    ]);
    const items = w.findAll('[data-testid=cp-item]');
    expect(items.map((i) => i.attributes('title'))).toEqual(['已选为参考图（再点取消）', '点击选为参考图']);
    expect(items[1]!.find('img').exists()).toBe(false);
    await items[1]!.trigger('click');
    expect(w.emitted('toggle')).toEqual([['2']]);
    await w.find('input').setValue('雨');
    expect(w.findAll('[data-testid=cp-group] h4').map((x) => x.text())).toEqual(['素材图（1）']);
    await w.find('input').setValue('龙');
    expect(w.find('[data-testid=cp-empty]').text()).toBe('没有匹配「龙」的角色或素材');
  });
});

describe('ImageLightbox', () => {
  const list: LightboxItem[] = [
    { src: 'data:image/png;base64,AA' },
    { src: 'blob:x' },
    { src: 'https://a/b.png' },
  ];
  const key = (k: string) => {
    const e = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    return e;
  };

  it('wraps, zooms with keys, stops them, and removes its listeners when closed', async () => {
    let reached = 0;
    const outside = () => (reached += 1);
    document.body.addEventListener('keydown', outside);
    const w = mount(ImageLightbox, { props: { open: true, list, index: 0 }, attachTo: document.body });
    key('ArrowLeft');
    expect(w.emitted('update:index')).toEqual([[2]]);
    key('+');
    await nextTick();
    expect(w.find('[data-testid=lb-percent]').text()).toBe('125%');
    key('0');
    await nextTick();
    expect(w.find('[data-testid=lb-percent]').text()).toBe('100%');
    key('-');
    await nextTick();
    expect(w.find('[data-testid=lb-percent]').text()).toBe('100%');
    key('Escape');
    expect(w.emitted('close')).toHaveLength(1);
    expect(reached).toBe(0);
    await w.setProps({ open: false });
    key('Escape');
    expect([w.emitted('close'), reached]).toEqual([[[]], 1]);
    document.body.removeEventListener('keydown', outside);
    w.unmount();
  });

  it('one item: no navigation, no counter, arrows do nothing', async () => {
    const w = mount(ImageLightbox, {
      props: { open: true, list: [list[0]!], index: 0 },
      attachTo: document.body,
    });
    expect(w.find('[data-testid=lb-counter]').exists()).toBe(false);
    expect(w.find('[data-testid=lb-hint]').text()).toBe('滚轮缩放 · 放大后拖拽移动 · 双击放大 · Esc 关闭');
    key('ArrowRight');
    expect(w.emitted('update:index')).toBeUndefined();
    w.unmount();
    key('Escape');
    expect(w.emitted('close')).toBeUndefined();
  });

  it('drags only while zoomed; the drag listeners go with the lightbox', async () => {
    const w = mount(ImageLightbox, { props: { open: true, list, index: 1 }, attachTo: document.body });
    const img = w.find('[data-testid=lb-img]');
    const move = (x: number, y: number) =>
      window.dispatchEvent(new MouseEvent('pointermove', { clientX: x, clientY: y }));
    await img.trigger('pointerdown', { clientX: 10, clientY: 10 });
    move(50, 50);
    await nextTick();
    expect(img.attributes('style')).toContain('translate(0px, 0px)');
    await img.trigger('dblclick');
    await img.trigger('pointerdown', { clientX: 10, clientY: 10 });
    move(30, 15);
    await nextTick();
    expect(img.attributes('style')).toContain('translate(20px, 5px) scale(2)');
    await w.setProps({ open: false });
    await w.setProps({ open: true });
    await nextTick();
    move(90, 90);
    await nextTick();
    expect(w.find('[data-testid=lb-img]').attributes('style')).toContain('translate(0px, 0px) scale(1)');
    w.unmount();
  });
});
