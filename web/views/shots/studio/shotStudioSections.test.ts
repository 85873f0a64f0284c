// The shot studio's sections, each the one writer of its own state: the selection on the bar, the
// board, the cast and the banner hand out what they own read-only, and a change one of them makes
// in another's state is a call of the owner (a model change fits the board through the board).
import { afterEach, describe, expect, it, vi } from 'vitest';
import { computed, effectScope, ref } from 'vue';
import type { StudioModel } from '@/api/studio';
import { noticesThrough } from '@/composables/useFeedback';
import type { BoardShot } from '../board/boardShot';
import { readStudioRoute } from './shotStudio';
import type { ShotStudioCore } from './shotStudioCore';
import { useShotStudioSections } from './shotStudioSections';

const answers = vi.hoisted(() => ({ options: null as unknown, job: null as unknown }));
vi.mock('@/api/client', async (orig) => ({
  ...(await orig<typeof import('@/api/client')>()),
  apiGet: async (path: string) => (path.includes('/render/jobs/') ? answers.job : answers.options),
}));
vi.mock('@/stores/app', () => ({ fetchCapabilities: async () => null }));

const model = (key: string, durations: number[]): StudioModel => ({
  key,
  label: key.toUpperCase(),
  supplierCode: 'A',
  qualities: [{ key: 'std', label: '标准', creditsPerSecond: 2, default: true }],
  durations,
});

function sections(query: Record<string, string> = {}) {
  const toasts: string[] = [];
  const route = ref<Record<string, unknown>>(query);
  const core = {
    route: {},
    router: {},
    library: { characters: [], assets: [] },
    credits: {},
    routeState: computed(() => readStudioRoute(route.value)),
    life: { alive: true },
    feedback: noticesThrough((_type, text) => void toasts.push(text)),
  } as unknown as ShotStudioCore;
  const made = effectScope().run(() => useShotStudioSections(core))!;
  return { ...made, toasts, route };
}

afterEach(() => {
  answers.options = null;
  answers.job = null;
});

describe('the shot studio sections', () => {
  it.each([
    ['selection', 'chosen'],
    ['selection', 'options'],
    ['board', 'shots'],
    ['board', 'chapterNo'],
    ['cast', 'subjects'],
    ['banner', 'jobTotal'],
  ] as const)("the %s's %s cannot be written from outside", (name, field) => {
    const parts = sections() as unknown as Record<string, Record<string, { value: unknown }>>;
    const r = parts[name]![field]!;
    const before = r.value;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    r.value = 'written';
    warn.mockRestore();
    expect(r.value).toBe(before);
  });

  it('a model change on the bar fits the board to its lengths, through the board', async () => {
    answers.options = {
      models: [model('m1', [3, 4]), model('m2', [5, 10]), model('m3', [5, 8])],
      defaultModel: 'm1',
    };
    const s = sections();
    await s.selection.loadOptions(true);
    expect(s.selection.chosen.value?.modelKey).toBe('m1');
    s.board.setShots([{ prompt: 'a', duration: 3 } as BoardShot, { prompt: 'b', duration: 4 } as BoardShot]);
    s.selection.setModel('m2');
    expect(s.selection.chosen.value).toMatchObject({ modelKey: 'm2', seconds: 5 });
    expect(s.board.shots.value.map((x) => x.duration)).toEqual([5, 5]);
    expect(s.toasts).toHaveLength(1);
    expect(s.toasts[0]).toMatch(/^型号已换成「M2」/);
    // A board that already fits the next model is left as it is, and nothing is told.
    const fitted = s.board.shots.value;
    s.selection.setModel('m3');
    expect(s.selection.chosen.value?.modelKey).toBe('m3');
    expect(s.board.shots.value).toBe(fitted);
    expect(s.toasts).toHaveLength(1);
  });

  it("the banner counts the board against the route's batch; another chapter clears the board", async () => {
    answers.job = { jobId: 'j1', total: 2 };
    const s = sections({ book: 'b1', chapter: '2', shot: '2', job: 'j1', from: 'jobs' });
    await s.banner.readJobTotal();
    expect([s.banner.shown.value, s.banner.state.value]).toEqual([true, 'splitting']);
    s.board.setShots([{ prompt: 'a', duration: 5 } as BoardShot, { prompt: 'b', duration: 5 } as BoardShot]);
    expect([s.banner.state.value, s.banner.focusIndex.value]).toEqual(['ok', 1]);
    s.board.setShots([{ prompt: 'a', duration: 5 } as BoardShot]);
    expect(s.banner.state.value).toBe('missing');
    s.board.clear();
    expect([s.board.shots.value, s.banner.state.value]).toEqual([[], 'splitting']);
  });
});
