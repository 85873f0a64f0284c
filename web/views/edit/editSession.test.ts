// @vitest-environment happy-dom
// The session's export and diagnosis against stand-ins of the program's commands: what the
// renderer is given, the progress subscription's end, and the media cache's pins; and a project
// opened while the source list is still read (right after a reload).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { mayReload } from '@/desktop/pageReload';

const calls = vi.hoisted(() => ({
  toasts: [] as string[],
  rendered: [] as unknown[],
  unsubscribed: 0,
  pinnedDuring: [] as string[][],
  pins: new Map<string, number>(),
  finishRender: null as null | ((v: unknown) => void),
  progress: null as null | ((p: unknown) => void),
  diagnosed: [] as string[],
  answerWorks: null as null | ((v: unknown) => void),
}));

vi.mock('element-plus', async (orig) => {
  const real = await orig<typeof import('element-plus')>();
  return { ...real, ElMessage: (o: { message: string }) => calls.toasts.push(o.message) };
});
vi.mock('../../desktop/bridge', async (orig) => ({
  ...(await orig<typeof import('../../desktop/bridge')>()),
  isDesktop: () => true,
}));
vi.mock('../../archive/archive', () => ({ ensureArchiveRoot: async () => ({ root: '/data/VELORA' }) }));
vi.mock('@/archive/mediaCache', () => ({
  knownMediaCacheDir: () => '/cache',
  mediaCacheDir: async () => '/cache',
  pinMedia: (keys: string[]) => {
    for (const k of keys) calls.pins.set(k, (calls.pins.get(k) ?? 0) + 1);
    return keys;
  },
  unpinMedia: (keys: string[]) => {
    for (const k of keys) calls.pins.set(k, (calls.pins.get(k) ?? 1) - 1);
  },
  // The first asset is cached (or fetched); the second cannot be.
  localMediaPath: async (key: string) => {
    calls.pinnedDuring.push([...calls.pins.entries()].filter(([, n]) => n > 0).map(([k]) => k));
    return key === 'A' ? '/cache/A.mp4' : null;
  },
}));
vi.mock('@/archive/renderQueue', () => ({
  resolveMediaPath: (p: string) => p,
  revealDir: async () => undefined,
}));
vi.mock('@/desktop/commands', async (orig) => ({
  ...(await orig<typeof import('@/desktop/commands')>()),
  onComposeProgress: async (h: (p: unknown) => void) => {
    calls.progress = h;
    return () => {
      calls.unsubscribed++;
    };
  },
  renderEdlCommand: (req: unknown) => {
    calls.rendered.push(req);
    return new Promise((resolve) => (calls.finishRender = resolve));
  },
}));
vi.mock('@/api/studio', () => ({
  listStudioWorks: () => new Promise((resolve) => (calls.answerWorks = resolve)),
  listRenderJobs: async () => ({ list: [] }),
  getRenderJob: async () => null,
}));
vi.mock('./editProjects', () => ({
  loadEditProject: async () =>
    JSON.stringify(
      doc([clip('c1', 0, 4, 0, { assetId: 'T1' })], [asset('T1', 5, 'https://cdn.example/old/T1.mp4')]),
    ),
  diagnoseClip: async (path: string) => {
    calls.diagnosed.push(path);
    return {
      path,
      duration: 5,
      fps: 25,
      size: '360x640',
      hasAudio: true,
      defects: [],
      suggest: { verdict: 'trim', inSec: 0.5, outSec: 4.95, keep: 4.45, midFrozen: 0, reasons: [] },
    };
  },
}));

import { useEditSession } from './editSession';
import { asset, clip, doc } from '../../../tests/kits/edlTestKit';
import { clampPlayhead } from './timelineView';

const twoClips = () =>
  doc(
    [clip('c1', 0, 5, 0), clip('c2', 0, 2, 5, { assetId: 'B' })],
    [asset('A', 5, 'https://cdn.example/A.mp4'), asset('B', 4, 'https://cdn.example/B.mp4')],
  );

function session() {
  const scope = effectScope();
  const s = scope.run(() => useEditSession())!;
  s.list.showFresh(twoClips());
  return s;
}

/** Selects a clip of the timeline as a press on it does. */
const select = (s: ReturnType<typeof session>, id: string) =>
  s.timeline.select(s.list.clips.find((c) => c.id === id)!);

const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  calls.toasts.length = 0;
  calls.rendered.length = 0;
  calls.unsubscribed = 0;
  calls.pinnedDuring.length = 0;
  calls.pins.clear();
  calls.diagnosed.length = 0;
  calls.answerWorks = null;
});
afterEach(() => vi.restoreAllMocks());

describe('the document', () => {
  it("cannot be written from a panel: only the session's operations change it", () => {
    const s = session();
    const before = s.list.edl;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    for (const key of ['edl', 'issues', 'undoDepth', 'redoDepth'] as const)
      (s.list as unknown as Record<string, unknown>)[key] = null;
    warn.mockRestore();
    expect([s.list.edl, s.list.issues, s.list.undoDepth, s.list.redoDepth]).toEqual([before, [], 0, 0]);
    s.timeline.snap();
    expect(s.list.edl).toBe(before);
    s.clipPanel.setSpeed(2);
    expect(s.list.edl).toBe(before);
    select(s, 'c1');
    s.clipPanel.setSpeed(2);
    expect(s.list.edl).not.toBe(before);
    expect([s.list.edl!.tracks[0]!.clips[0]!.speed, s.list.undoDepth]).toEqual([2, 1]);
    s.list.undo();
    expect([s.list.edl, s.list.redoDepth]).toEqual([before, 1]);
  });
});

describe('each section', () => {
  // What a section owns is written by its own actions alone: a panel's write is refused.
  it.each([
    ['timeline', ['zoom', 'playhead', 'selectedId', 'drag', 'batch']],
    ['sources', ['items', 'loading', 'current', 'mergeLabel']],
    ['projects', ['items', 'name', 'isOpen', 'busy', 'shape', 'unsaved']],
    ['output', ['diagnosis', 'diagnosing', 'exporting', 'progress', 'result']],
    ['clipPanel', ['clip', 'globalMark']],
  ] as const)('%s hands out its state read-only', (name, keys) => {
    const s = session();
    select(s, 'c1');
    const part = s[name] as unknown as Record<string, unknown>;
    const before = keys.map((k) => part[k]);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    for (const k of keys) part[k] = 'written';
    warn.mockRestore();
    expect(keys.map((k) => part[k])).toEqual(before);
  });

  it('follows the document: an edit, an undo and a fresh start reset what each owns', () => {
    const s = session();
    select(s, 'c2');
    s.timeline.scrubTo(6.5);
    // An edit brings the playhead back inside the shorter edit.
    s.timeline.headTrim();
    expect(s.list.length).toBeLessThan(6.5);
    expect([s.timeline.selectedId, s.timeline.playhead]).toEqual(['c2', clampPlayhead(6.5, s.list.length)]);
    expect(s.timeline.batch.status).not.toBe('');
    // Deleting the selected clip drops the selection and the status line.
    s.timeline.removeSelected();
    expect([s.timeline.selectedId, s.timeline.batch.status]).toEqual([null, '']);
    expect(s.timeline.playhead).toBeLessThanOrEqual(s.list.length);
    s.list.undo();
    s.list.undo();
    expect(s.list.clips.map((c) => c.id)).toEqual(['c1', 'c2']);
    s.timeline.scrubTo(3);
    s.list.showFresh(twoClips());
    expect([s.timeline.selectedId, s.timeline.playhead, s.list.undoDepth]).toEqual([null, 0, 0]);
  });
});

describe('export', () => {
  it('renders the cached copies (pinned meanwhile) into the archive folder, then unsubscribes', async () => {
    const s = session();
    // The source open names the export.
    await s.sources.openSource(
      {
        kind: 'video',
        taskId: 'A',
        status: 'succeed',
        title: ' 雨夜 / 重逢 ',
        seconds: 5,
        videoUrl: 'https://cdn.example/A.mp4',
        createdAt: 0,
      },
      false,
    );
    s.list.showFresh(twoClips());
    const done = s.output.exportEdit();
    expect(s.output.progress?.message).toBe('正在准备渲染…');
    await vi.waitFor(() => expect(calls.rendered).toHaveLength(1));
    const req = calls.rendered[0] as { title: string; outDir: string; segments: { assetPath: string }[] };
    expect(req.title).toBe('雨夜 _ 重逢');
    expect(req.outDir).toBe('/data/VELORA');
    expect(req.segments.map((x) => x.assetPath)).toEqual(['/cache/A.mp4', 'https://cdn.example/B.mp4']);
    expect(calls.pinnedDuring[0]).toEqual(['A', 'B']);
    calls.progress!({ phase: 'segment', done: 1, total: 2, percent: 42.25, message: '正在剪第 1 段' });
    expect(s.output.progress).toEqual({ percent: 42.25, message: '正在剪第 1 段' });
    calls.finishRender!({
      output: '/data/VELORA/剪辑/x.mp4',
      durationSec: 7,
      segments: 2,
      fillers: 0,
      note: '',
    });
    await done;
    expect(calls.toasts).toContain('导出完成：成片 7.0 秒 · 2 段');
    expect(s.output.result?.summary).toBe('成片 7.0 秒 · 2 段');
    expect(calls.unsubscribed).toBe(1);
    expect([...calls.pins.values()].every((n) => n === 0)).toBe(true);
  });

  it('removes the subscription when the page is left mid-export and shows nothing after', async () => {
    const s = session();
    const done = s.output.exportEdit();
    await vi.waitFor(() => expect(calls.rendered).toHaveLength(1));
    s.unmount();
    expect(calls.unsubscribed).toBe(1);
    calls.finishRender!({ output: '/o.mp4', durationSec: 7, segments: 2, fillers: 0, note: '' });
    await done;
    await settle();
    expect(calls.toasts).toEqual([]);
    expect(calls.unsubscribed).toBe(1);
  });

  // A result shown for the export before a mark change no longer describes what would be exported.
  it.each([
    ['a custom text', (s: ReturnType<typeof session>) => s.clipPanel.setMarkText('自制标识')],
    ['the platform mark', (s: ReturnType<typeof session>) => s.clipPanel.setMarkMode('platform')],
    ['the inherited mark', (s: ReturnType<typeof session>) => s.clipPanel.setMarkMode('inherit')],
  ])('clears the last export result when the mark changes to %s', async (_what, change) => {
    const s = session();
    s.clipPanel.setMarkMode('custom');
    const done = s.output.exportEdit();
    await vi.waitFor(() => expect(calls.rendered).toHaveLength(1));
    calls.finishRender!({ output: '/o.mp4', durationSec: 7, segments: 2, fillers: 0, note: '' });
    await done;
    expect(s.output.result?.summary).toBe('成片 7.0 秒 · 2 段');
    change(s);
    expect(s.output.result).toBeNull();
  });

  it('maps an overlap to the snap advice and renders nothing', async () => {
    const s = session();
    s.list.showFresh(
      doc([clip('c1', 0, 3, 0), clip('c2', 0, 3, 2)], [asset('A', 10, 'https://cdn.example/A.mp4')]),
    );
    await s.output.exportEdit();
    expect(calls.rendered).toEqual([]);
    expect(calls.toasts).toEqual([
      '导出没成功：剪辑表有一处对不上（多半是两段叠在一起），点上方「贴齐」再试一次',
    ]);
  });
});

describe('diagnosis', () => {
  it('diagnoses the cached file of the selected clip’s asset, pinned during the call, and trims it', async () => {
    const s = session();
    select(s, 'c1');
    await s.output.diagnose();
    expect(calls.diagnosed).toEqual(['/cache/A.mp4']);
    expect(calls.pinnedDuring[0]).toEqual(['A']);
    expect(calls.pins.get('A')).toBe(0);
    s.output.applyDiagnosisTrim();
    expect(calls.toasts).toContain('已裁掉 0.55 秒，可继续微调后导出');
    const c1 = s.list.edl!.tracks[0]!.clips.find((c) => c.id === 'c1')!;
    expect([c1.srcIn, c1.srcOut, c1.origin]).toEqual([0.5, 4.95, 'ai']);
    expect(s.list.undoDepth).toBe(1);
  });

  it('is dropped when a clip of another asset is selected, and kept for one of the same', async () => {
    const s = session();
    select(s, 'c1');
    await s.output.diagnose();
    select(s, 'c1');
    expect(s.output.diagnosis?.assetId).toBe('A');
    select(s, 'c2');
    expect(s.output.diagnosis).toBeNull();
  });

  it('says so when the asset cannot be brought into the cache', async () => {
    const s = session();
    select(s, 'c2');
    await s.output.diagnose();
    expect(calls.diagnosed).toEqual([]);
    expect(calls.toasts).toEqual(['检查没成功：这条片子没能取到本机']);
  });
});

/** A finished studio work, as the list answers it. */
const work = (taskId: string, videoUrl: string) => ({
  kind: 'video',
  taskId,
  taskStatus: 'succeed',
  title: taskId,
  seconds: 5,
  videoUrl,
  createdAt: '2026-12-01T10:00:00Z',
});

describe('a project opened while the source list is read', () => {
  it('is matched against the list that arrives, and the newest source does not replace it', async () => {
    const s = effectScope().run(() => useEditSession())!;
    s.mount();
    await vi.waitFor(() => expect(calls.answerWorks).not.toBeNull());
    const opened = s.projects.openProject('雨夜');
    await new Promise((r) => setTimeout(r, 0));
    // The list answers after the project file was read: it holds the project's clip at a new
    // address, and a newer clip that the page would open by itself on an empty editor.
    calls.answerWorks!({
      items: [work('T1', 'https://cdn.example/new/T1.mp4'), work('T2', 'https://cdn.example/T2.mp4')],
    });
    expect(await opened).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(s.projects.shape).toBe('project');
    expect(s.projects.name).toBe('雨夜');
    expect(s.list.edl!.assets.map((a) => a.path)).toEqual(['https://cdn.example/new/T1.mp4']);
    expect(calls.toasts.filter((t) => t.includes('找不到对应作品'))).toEqual([]);
    expect(calls.toasts).toContain('已打开工程：雨夜（1 段）');
    s.unmount();
  });
});

describe('the unsaved question on leaving', () => {
  // The back key changes the address before the page's leave guard asks; the question must stay
  // up through that change and answer only with the user's choice.
  it.each([
    ['留在这里', false],
    ['不保存，继续', true],
  ])('outlives a hash change and answers %s with %s', async (choice, leaves) => {
    const s = session();
    s.clipPanel.setMarkMode('custom');
    expect(s.projects.unsaved).toBe(true);
    const asked = s.projects.mayLeave('switch');
    let answered: boolean | null = null;
    void asked.then((v) => (answered = v));
    await vi.waitFor(() =>
      expect(document.body.textContent).toContain('当前时间轴还有改动没保存，换过去就全没了。'),
    );
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    await settle();
    expect(answered).toBeNull();
    // The box of an earlier case may still be fading out: the newest one is the last.
    const button = [...document.querySelectorAll('.el-message-box button')]
      .filter((b) => b.textContent?.trim() === choice)
      .pop() as HTMLButtonElement;
    button.click();
    expect(await asked).toBe(leaves);
  });

  it.each([
    ['留在这里', false],
    ['不保存，继续', true],
  ])('a reload of the page while the editor is shown asks the same; %s answers %s', async (choice, goes) => {
    const s = session();
    s.mount();
    s.clipPanel.setMarkMode('custom');
    const asked = mayReload();
    await vi.waitFor(() =>
      expect(document.body.textContent).toContain('当前时间轴还有改动没保存，刷新页面就全没了。'),
    );
    const button = [...document.querySelectorAll('.el-message-box button')]
      .filter((b) => b.textContent?.trim() === choice)
      .pop() as HTMLButtonElement;
    button.click();
    expect(await asked).toBe(goes);
    // Once the editor is left, a reload asks nothing.
    s.unmount();
    expect(await mayReload()).toBe(true);
  });
});
