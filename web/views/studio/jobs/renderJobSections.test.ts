// The render-jobs page's three sections, each the one writer of its own fields: the list (jobs
// read, filter, open groups, marks, busy keys), the detail (expanded job, its read failure, shots,
// player) and the selection. What they hand out cannot be written.
import { describe, expect, it, vi } from 'vitest';
import { isReadonly, toRaw } from 'vue';
import type { RenderJob, RenderJobShot } from '@/api/studio';
import { createJobDetail } from './renderJobDetail';
import { createJobList } from './renderJobList';
import { createJobSelection } from './renderJobSelection';
import type { SelectedClip } from './renderJobShots';

const job = (o: Partial<RenderJob> = {}): RenderJob => ({ jobId: 'j1', status: 'done', ...o });
const shot = (o: Partial<RenderJobShot> = {}): RenderJobShot => ({ index: 0, status: 'succeed', ...o });
const pick = (taskId: string): SelectedClip => ({
  clip: { taskId, title: taskId, videoUrl: `/m/${taskId}.mp4`, seconds: 5 },
  batch: 'b',
  createdAt: 1,
});

describe('each section hands out its state read-only', () => {
  it.each([
    ['list', () => createJobList().state, 'loadError'],
    ['detail', () => createJobDetail().state, 'expanded'],
    ['selection', () => createJobSelection().state, 'selected'],
  ] as const)('%s', (_n, make, field) => {
    const state = make() as unknown as Record<string, unknown>;
    expect(isReadonly(state)).toBe(true);
    const before = state[field];
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    state[field] = 'written';
    warn.mockRestore();
    expect(state[field]).toBe(before);
  });
});

describe('the list', () => {
  it('keeps the records of unchanged jobs across reads, takes the changed ones', () => {
    const l = createJobList();
    l.received([job({ jobId: 'a', succeed: 1 }), job({ jobId: 'b' })], { n: 1 });
    const [a, b] = l.state.jobs.map((j) => toRaw(j));
    l.received([job({ jobId: 'a', succeed: 1 }), job({ jobId: 'b', succeed: 2 })], null);
    const [a2, b2] = l.state.jobs.map((j) => toRaw(j));
    expect([a2 === a, b2 === b, b2!.succeed]).toEqual([true, false, 2]);
    expect([l.state.loaded, l.state.queue, l.state.loadError]).toEqual([true, null, '']);
  });

  it.each([
    ['no list', undefined, []],
    ['a list that is not one', { list: 1 }, []],
  ])('reads %s as no jobs', (_n, list, want) => {
    const l = createJobList();
    l.received([job()], null);
    l.received(list, undefined);
    expect(l.state.jobs).toEqual(want);
  });

  it('a failed read keeps the jobs and says why; the next read clears it', () => {
    const l = createJobList();
    l.received([job()], null);
    l.loadFailed('读不到任务列表：网络不通');
    expect([l.state.jobs.length, l.state.loadError]).toEqual([1, '读不到任务列表：网络不通']);
    l.received([job()], null);
    expect(l.state.loadError).toBe('');
  });

  it('merges a detail answer’s counts into its job only', () => {
    const l = createJobList();
    l.received([job({ jobId: 'a', succeed: 0, title: 't' })], null);
    l.mergeSummary('a', { succeed: 3 });
    l.mergeSummary('gone', { succeed: 9 });
    expect(l.state.jobs).toEqual([job({ jobId: 'a', succeed: 3, title: 't' })]);
    expect(l.jobById('a')!.succeed).toBe(3);
  });

  it('opens and folds groups, sets the filter and the archive folder', () => {
    const l = createJobList();
    l.toggleGroup('g');
    l.openGroup('h');
    l.toggleGroup('h');
    l.setFilter('bad');
    l.setArchiveReady(true);
    expect([l.state.openGroups, l.state.filter, l.state.archiveReady]).toEqual([
      { g: true, h: false },
      'bad',
      true,
    ]);
  });

  it('marks jobs with nothing left to save and clears the marks', () => {
    const l = createJobList();
    l.markNothingLeft('a');
    l.markNothingLeft('b');
    l.clearMark('a');
    expect([...l.nothingLeftIds()]).toEqual(['b']);
  });

  it('runs one action per key at a time, busy meanwhile, free again after a failure', async () => {
    const l = createJobList();
    let finish!: () => void;
    const first = l.busyWith('k', () => new Promise<string>((r) => (finish = () => r('done'))));
    expect(l.state.busy).toEqual({ k: true });
    expect(await l.busyWith('k', async () => 'again')).toBeUndefined();
    expect(await l.busyWith('other', async () => 'other')).toBe('other');
    finish();
    expect(await first).toBe('done');
    await expect(l.busyWith('k', () => Promise.reject(new Error('no')))).rejects.toThrow('no');
    expect(l.state.busy).toEqual({});
  });
});

describe('the detail', () => {
  it.each([
    // expanded before, toggled, → expanded after, answer
    ['', 'a', 'a', true],
    ['a', 'a', '', false],
    ['a', 'b', 'b', true],
  ] as const)('from "%s", toggling %s expands "%s"', (before, id, after, answer) => {
    const d = createJobDetail();
    if (before) d.toggle(before);
    expect(d.toggle(id)).toBe(answer);
    expect(d.state.expanded).toBe(after);
  });

  it('keeps a read failure for the job still expanded only, and clears it on the next expand', () => {
    const d = createJobDetail();
    d.toggle('a');
    d.readFailed('a', '读逐镜失败：网络不通');
    expect(d.state.detailError).toBe('读逐镜失败：网络不通');
    d.toggle('b');
    expect(d.state.detailError).toBe('');
    d.readFailed('a', 'late');
    expect(d.state.detailError).toBe('');
  });

  it('holds the shots read, draws them again on a save, and forgets a deleted job', () => {
    const d = createJobDetail();
    const shots = [shot()];
    d.setShots('a', shots);
    d.setShots('b', [shot({ index: 1 })]);
    d.toggle('a');
    const before = d.shotsOf('a');
    d.touch('a');
    d.touch('none');
    expect([d.shotsOf('a') === before, d.shotsOf('a')]).toEqual([false, shots]);
    expect(d.shotsOf('none')).toBeUndefined();
    d.forget('a');
    expect([d.state.expanded, d.shotsOf('a'), d.shotsOf('b')?.length]).toEqual(['', undefined, 1]);
  });

  it('plays a clip and closes the player', () => {
    const d = createJobDetail();
    d.play({ key: 'a:0', title: 't', urls: ['/m.mp4'] });
    expect(d.state.preview?.key).toBe('a:0');
    d.closePreview();
    expect(d.state.preview).toBeNull();
  });
});

describe('the selection', () => {
  it('picks and drops shots, forgets a deleted job’s, and clears', () => {
    const s = createJobSelection();
    for (const k of ['a:0', 'a:1', 'ab:0', 'b:2', 'a:1']) s.toggle(k, () => pick(k));
    expect(Object.keys(s.state.selected)).toEqual(['a:0', 'ab:0', 'b:2']);
    s.forgetJob('a');
    expect(s.picked().map((p) => p.clip.taskId)).toEqual(['ab:0', 'b:2']);
    s.clear();
    expect(s.picked()).toEqual([]);
  });
});
