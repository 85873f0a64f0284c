// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import ExplorerShell from './ExplorerShell.vue';
import type { ExplorerNode } from './explorer';

const node = (key: string, children?: ExplorerNode[], opened?: boolean): ExplorerNode => ({
  key,
  label: key,
  count: 1,
  depth: 0,
  icon: 'work',
  children,
  opened,
});

const shown = (w: ReturnType<typeof mount>) =>
  w.findAll('[data-testid="explorer-node"]').map((n) => n.attributes('data-key'));

describe('ExplorerShell', () => {
  it('opens new top nodes as they ask, keeps known keys, toggles, and sets all', async () => {
    const tree = [node('all'), node('w1', [node('c1', [node('k1')])], true), node('w2', [node('c2')])];
    const w = mount(ExplorerShell, { props: { nodes: tree, selected: 'all', crumbs: [] } });
    expect(shown(w)).toEqual(['all', 'w1', 'c1', 'w2']);
    await w.get('[data-key="w1"]').trigger('click');
    expect(shown(w)).toEqual(['all', 'w1', 'w2']);
    expect(w.emitted('select')).toEqual([['w1']]);
    // New nodes: the known w1 keeps its state though it asks to be open; the new w3 opens.
    await w.setProps({ nodes: [...tree.map((n) => ({ ...n })), node('w3', [node('c3')], true)] });
    expect(shown(w)).toEqual(['all', 'w1', 'w2', 'w3', 'c3']);
    await w.get('[data-key="w2"] [data-testid="explorer-arrow"]').trigger('click');
    expect(shown(w)).toContain('c2');
    expect(w.emitted('select')).toHaveLength(1);
    (w.vm as unknown as { setAll(open: boolean): void }).setAll(true);
    await w.vm.$nextTick();
    expect(shown(w)).toEqual(['all', 'w1', 'c1', 'k1', 'w2', 'c2', 'w3', 'c3']);
    (w.vm as unknown as { setAll(open: boolean): void }).setAll(false);
    await w.vm.$nextTick();
    expect(shown(w)).toEqual(['all', 'w1', 'w2', 'w3']);
  });

  it('without nodes shows the empty text', () => {
    const w = mount(ExplorerShell, { props: { nodes: [], selected: '', crumbs: [] } });
    expect(w.text()).toContain('这里还空着。');
  });
});
