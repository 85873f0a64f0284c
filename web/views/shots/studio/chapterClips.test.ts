import { beforeEach, describe, expect, it } from 'vitest';
import type { ComposeProgress, ComposeRequest } from '@/desktop/commands';
import { resolveMark } from '@/stores/markPref';
import type { StudioTask } from '@/api/studio';
import { installMemoryStorage } from '../../../../tests/standin/memoryStorage';
import {
  ComposeNotReadyError,
  NO_OUTPUT_DIR_TEXT,
  assertComposeReady,
  attachLocalPaths,
  clipOf,
  clipReadiness,
  composeChapterEpisode,
  composeDoneToast,
  composePercent,
  countText,
  downloadClipsToLocal,
  downloadSummaryText,
  episodeClips,
  listChapterClips,
  type CacheDeps,
  type ChapterClip,
  type ComposeDeps,
  type DownloadProgress,
} from './chapterClips';

beforeEach(() => {
  installMemoryStorage();
});

const q = { bookTitle: '长夜', chapterNo: 2 };

function clip(index: number, state: ChapterClip['state'], patch: Partial<ChapterClip> = {}): ChapterClip {
  return {
    index,
    part: 1,
    key: `k${index}-${patch.part ?? 1}-${patch.createdAt ?? 0}-${state}`,
    label: `镜${index}`,
    candidates: ['http://x/v.mp4'],
    from: 'queue',
    sourceId: 's',
    seconds: 5,
    state,
    createdAt: 0,
    ...patch,
  };
}
const cached = (c: ChapterClip) => ({ ...c, localPath: `/cache/${c.key}.mp4` });

describe('ChapterClip mapping and order', () => {
  it.each<[string, StudioTask, Partial<ChapterClip> | null]>([
    ['no task id: dropped', { taskId: '' }, null],
    [
      'a finished queue clip',
      {
        taskId: 'j-0',
        shotIndex: 3.7,
        shotPart: 0,
        taskStatus: 'succeed',
        externalFrom: 'renderQueue',
        videoUrl: 'http://a',
        localVideoUrl: '',
        downloadUrl: 'http://b',
        seconds: 5,
        createdAt: 9,
      },
      {
        index: 3,
        part: 1,
        key: 'j-0',
        label: '镜003 · 第002集 · 长夜',
        candidates: ['http://a', 'http://b'],
        from: 'queue',
        state: 'done',
        seconds: 5,
        createdAt: 9,
      },
    ],
    [
      'unnumbered, failed, part 2',
      { taskId: 't', shotIndex: -1, shotPart: 2, taskStatus: 'failed', error: '拒了' },
      {
        index: 0,
        part: 2,
        label: '第002集 · 长夜 · 未编号-2',
        from: 'studio',
        state: 'failed',
        error: '拒了',
        seconds: 0,
        createdAt: 0,
      },
    ],
    ['processing is pending', { taskId: 't', shotIndex: 1, taskStatus: 'processing' }, { state: 'pending' }],
    [
      'a render job’s clip: saved under its job and shot index',
      {
        taskId: 'rj-4-1',
        shotIndex: 2,
        taskStatus: 'succeed',
        externalFrom: 'renderQueue',
        externalJobId: 'rj-4',
      },
      { key: 'rj-4-1', archiveKey: 'rj-4:1' },
    ],
  ])('%s', (_n, item, want) => {
    const c = clipOf(item, q);
    if (want === null) expect(c).toBeNull();
    else expect(c).toMatchObject(want);
  });

  it('lists with limit 1000 in the order 1, 2-part 1, 2-part 2, 3, unnumbered', async () => {
    let asked: unknown;
    const items: StudioTask[] = [
      { taskId: 'c', shotIndex: 3, taskStatus: 'succeed' },
      { taskId: 'u', taskStatus: 'succeed' },
      { taskId: 'b2', shotIndex: 2, shotPart: 2, taskStatus: 'succeed' },
      { taskId: 'a', shotIndex: 1, taskStatus: 'succeed' },
      { taskId: 'b1', shotIndex: 2, shotPart: 1, taskStatus: 'succeed' },
    ];
    const clips = await listChapterClips(q, (async (x: unknown) => {
      asked = x;
      return { items };
    }) as never);
    expect(asked).toEqual({ bookTitle: '长夜', chapterNo: 2, limit: 1000 });
    expect(clips.map((c) => c.key)).toEqual(['a', 'b1', 'b2', 'c', 'u']);
    expect(await listChapterClips({ bookTitle: '', chapterNo: 2 })).toEqual([]);
  });
});

describe('the clips the episode takes', () => {
  it('a shot rendered twice appears once: the newest done clip', () => {
    const got = episodeClips(
      [clip(1, 'done', { createdAt: 1 }), clip(1, 'done', { createdAt: 5 }), clip(2, 'done')],
      2,
    );
    expect(got.map((c) => [c.index, c.createdAt])).toEqual([
      [1, 5],
      [2, 0],
    ]);
  });

  it('clips numbered beyond the board stay out', () => {
    expect(
      episodeClips([clip(1, 'done'), clip(4, 'done'), clip(4, 'failed')], 3).map((c) => c.index),
    ).toEqual([1]);
  });

  it('a failed clip older than a done clip of its shot and part does not block; a failed part without one does', () => {
    const clips = [
      clip(1, 'failed', { createdAt: 1 }),
      clip(1, 'done', { createdAt: 2 }),
      clip(2, 'done', { part: 1 }),
      clip(2, 'failed', { part: 2, createdAt: 3 }),
    ];
    const got = episodeClips(clips, 2);
    expect(got.map((c) => `${c.index}-${c.part}:${c.state}`)).toEqual(['1-1:done', '2-1:done', '2-2:failed']);
  });

  it('a failed clip newer than the done one still blocks', () => {
    const r = clipReadiness(
      [cached(clip(1, 'done', { createdAt: 1 })), clip(1, 'failed', { createdAt: 2 })],
      1,
    );
    expect(r).toMatchObject({
      gate: 'blocked',
      failed: 1,
      hint: '有 1 条出片失败 —— 先把这些镜头单独重新生成，再合成',
    });
  });
});

describe('clipReadiness', () => {
  it.each<[string, ChapterClip[], number, Partial<ReturnType<typeof clipReadiness>>]>([
    [
      'nothing',
      [clip(1, 'pending')],
      3,
      { gate: 'pending', ready: false, hint: '本章还没有出片 —— 先逐镜或整批生成' },
    ],
    [
      'unnumbered',
      [clip(0, 'done'), clip(1, 'failed')],
      1,
      { gate: 'blocked', unordered: 1, hint: '有 1 条没有镜序（老作品），要先补上编号才能按次序合成' },
    ],
    ['failed', [clip(1, 'failed'), cached(clip(2, 'done'))], 2, { gate: 'blocked', failed: 1 }],
    [
      '5 planned, shots 1, 4 and 5 missing',
      [cached(clip(2, 'done')), cached(clip(3, 'done'))],
      5,
      { gate: 'pending', shotsDone: 2, hint: '还差 3 镜没出片（已出 2/5），等上游出完再合成' },
    ],
    [
      'not cached',
      [cached(clip(1, 'done')), clip(2, 'done'), clip(2, 'done', { part: 2 })],
      2,
      { gate: 'pending', segments: 3, cached: 1, hint: '还有 2 条没缓存到本机 —— 先「下载到本机」再合成' },
    ],
    [
      'ready',
      [cached(clip(1, 'done')), cached(clip(2, 'done')), cached(clip(2, 'done', { part: 2 }))],
      2,
      { gate: 'done', ready: true, shotsDone: 2, segments: 3, hint: '全部 3 条已在本机（2 镜），可以合成' },
    ],
  ])('%s', (_n, clips, planned, want) => {
    expect(clipReadiness(clips, planned)).toMatchObject(want);
  });

  it('the count text', () => {
    expect(countText(clipReadiness([], 3))).toBe('尚未出片');
    expect(countText(clipReadiness([clip(1, 'done'), clip(1, 'done', { part: 2 })], 3))).toBe(
      '1/3 镜 · 2 段',
    );
    expect(countText(clipReadiness([clip(1, 'done')], 0))).toBe('1/1 镜 · 1 段');
  });
});

describe('assertComposeReady', () => {
  it.each<[string, ChapterClip[], string, number]>([
    ['none', [], '本章还没有素材，先出片', 0],
    ['pending', [clip(1, 'pending'), cached(clip(2, 'done'))], '还有 1 条没出片，等上游出完再合成', 1],
    [
      'failed',
      [clip(1, 'failed'), clip(2, 'failed')],
      '有 2 条出片失败 —— 先把这些镜头单独重新生成再合成',
      2,
    ],
    ['unnumbered', [cached(clip(0, 'done'))], '有 1 条没有镜序（老作品），补上编号才能按次序合成', 1],
    [
      'uncached',
      [clip(1, 'done'), cached(clip(2, 'done'))],
      '还有 1 条没缓存到本机 —— 先「下载到本机」再合成',
      1,
    ],
  ])('%s', (_n, clips, message, missing) => {
    let caught: unknown;
    try {
      assertComposeReady(clips);
    } catch (e) {
      caught = e;
    }
    expect(caught).toBeInstanceOf(ComposeNotReadyError);
    expect((caught as ComposeNotReadyError).name).toBe('ComposeNotReadyError');
    expect((caught as ComposeNotReadyError).message).toBe(message);
    expect((caught as ComposeNotReadyError).missing).toHaveLength(missing);
  });

  it('ready clips pass', () => {
    expect(() => assertComposeReady([cached(clip(1, 'done'))])).not.toThrow();
  });
});

// ---- local copies ---------------------------------------------------------------------------------

function cacheDeps(
  have: Record<string, string>,
  fetchable: Set<string>,
  clock: { t: number },
  archived: Record<string, string> = {},
) {
  const pins: string[][] = [];
  const unpins: string[][] = [];
  const listings: string[] = [];
  const fetched: string[] = [];
  const deps: CacheDeps = {
    isDesktop: () => true,
    cachedPath: async (k) => {
      listings.push(k);
      return have[k] ?? null;
    },
    archivedPath: async (k) => archived[k] ?? null,
    fetchPath: async (k, _c, onProgress) => {
      fetched.push(k);
      for (let i = 1; i <= 10; i++) {
        clock.t += 50;
        onProgress(i * 10, 100);
      }
      return fetchable.has(k) ? `/cache/${k}.mp4` : null;
    },
    pin: (keys) => {
      pins.push([...keys]);
      return [...keys];
    },
    unpin: (keys) => unpins.push([...keys]),
    now: () => clock.t,
  };
  return { deps, pins, unpins, listings, fetched };
}

describe('attachLocalPaths and downloadClipsToLocal', () => {
  it('attach: the cached path of each clip; outside the desktop none', async () => {
    const { deps } = cacheDeps({ a: '/c/a.mp4' }, new Set(), { t: 0 });
    const clips = [clip(1, 'done', { key: 'a' }), clip(2, 'done', { key: 'b', localPath: '/old' })];
    const got = await attachLocalPaths(clips, deps);
    expect(got.map((c) => c.localPath)).toEqual(['/c/a.mp4', undefined]);
    const web = await attachLocalPaths(got, { ...deps, isDesktop: () => false });
    expect(web.map((c) => c.localPath)).toEqual([undefined, undefined]);
  });

  // The bar and the rows agree: a clip the archive queue saved (「已存到本机」) is on this computer.
  it('a clip saved in the archive folder is on this computer: ready to compose, not downloaded again', async () => {
    const archived = {
      'rj-1:0': '/VELORA/视频/长夜_2026-01-02/镜001.mp4',
      'rj-1:1': '/VELORA/视频/长夜_2026-01-02/镜002.mp4',
    };
    const { deps, fetched } = cacheDeps({ 'rj-1-2': '/c/rj-1-2.mp4' }, new Set(), { t: 0 }, archived);
    const clips = [1, 2, 3].map((n) =>
      clip(n, 'done', { key: `rj-1-${n - 1}`, archiveKey: `rj-1:${n - 1}` }),
    );
    const got = await attachLocalPaths(clips, deps);
    expect(got.map((c) => c.localPath)).toEqual([archived['rj-1:0'], archived['rj-1:1'], '/c/rj-1-2.mp4']);
    expect(clipReadiness(got, 3)).toMatchObject({
      cached: 3,
      ready: true,
      hint: '全部 3 条已在本机（3 镜），可以合成',
    });
    expect(clipReadiness(clips, 3).hint).toBe('还有 3 条没缓存到本机 —— 先「下载到本机」再合成');
    const r = await downloadClipsToLocal(clips, {}, deps);
    expect(r).toMatchObject({ ok: 0, skipped: 3, failed: [] });
    expect(fetched).toEqual([]);
  });

  it('skips cached clips, downloads the rest, pins for the run, throttles progress to 200 ms besides the edges', async () => {
    const clock = { t: 0 };
    const { deps, pins, unpins } = cacheDeps({ a: '/c/a.mp4' }, new Set(['b']), clock);
    const clips = [
      clip(1, 'done', { key: 'a' }),
      clip(2, 'done', { key: 'b' }),
      clip(3, 'done', { key: 'c' }),
      clip(4, 'pending', { key: 'p' }),
      clip(5, 'done', { key: 'n', candidates: [] }),
    ];
    const seen: DownloadProgress[] = [];
    const r = await downloadClipsToLocal(clips, { onProgress: (p) => seen.push({ ...p }) }, deps);
    expect(r).toMatchObject({ ok: 1, skipped: 1, unsupported: false, targets: 3 });
    expect(r.failed.map((c) => c.key)).toEqual(['c']);
    expect(clips[1].localPath).toBe('/cache/b.mp4');
    expect(pins).toEqual([['a', 'b', 'c']]);
    expect(unpins).toEqual([['a', 'b', 'c']]);
    // 3 clips × (before + after) + final = 7 edge reports, plus media reports 200 ms apart:
    // each download reports 10 times over 500 ms, so at most 3 of them get through.
    const media = seen.filter((p) => p.media);
    expect(media.length).toBeGreaterThan(0);
    expect(media.length).toBeLessThanOrEqual(6);
    expect(seen.filter((p) => !p.media)).toHaveLength(7);
    expect(seen.at(-1)).toMatchObject({ done: 3, total: 3, current: null });
    expect(downloadSummaryText(r)).toBe('完成 2/3 条，1 条失败（可再点一次重试）');
  });

  it('unpins even when a report throws', async () => {
    const { deps, unpins } = cacheDeps({}, new Set(), { t: 0 });
    await expect(
      downloadClipsToLocal(
        [clip(1, 'done', { key: 'a' })],
        {
          onProgress: () => {
            throw new Error('boom');
          },
        },
        deps,
      ),
    ).rejects.toThrow('boom');
    expect(unpins).toEqual([['a']]);
  });

  it('the summaries', async () => {
    const { deps } = cacheDeps({}, new Set(), { t: 0 });
    const web = await downloadClipsToLocal([clip(1, 'done')], {}, { ...deps, isDesktop: () => false });
    expect(downloadSummaryText(web)).toBe('网页端没有本机磁盘，请用桌面客户端下载后再合成');
    expect(downloadSummaryText({ ok: 2, skipped: 1, failed: [], unsupported: false, targets: 3 })).toBe(
      '已全部取到本机：1 条原本就有，本次下载 2 条',
    );
  });
});

// ---- composing -------------------------------------------------------------------------------------

function composeDeps(root: string | null, ensured: string | null = null) {
  const calls: { req?: ComposeRequest; pins: string[][]; unpins: string[][]; stopped: number } = {
    pins: [],
    unpins: [],
    stopped: 0,
  };
  let handler: ((p: ComposeProgress) => void) | null = null;
  const deps: ComposeDeps = {
    archiveSupported: () => true,
    savedRoot: () => root,
    ensureRoot: async () => ensured,
    pin: (k) => {
      calls.pins.push([...k]);
      return [...k];
    },
    unpin: (k) => calls.unpins.push([...k]),
    follow: async (h) => {
      handler = h;
      return () => {
        calls.stopped++;
      };
    },
    lengthOf: async (path) => (path === '/cache/c.mp4' ? 5.04 : 0),
    compose: async (req) => {
      calls.req = req;
      handler?.({ phase: 'segment', done: 1, total: 3, percent: 33.4, message: '第 1 段' });
      return {
        output: `${req.outDir}/成片/x.mp4`,
        durationSec: 15,
        segments: 3,
        withVoice: 0,
        placeholder: 0,
        note: '',
      };
    },
  };
  return { deps, calls };
}

describe('composeChapterEpisode', () => {
  const ready = [
    cached(clip(3, 'done', { key: 'c', label: '镜003', seconds: 0 })),
    cached(clip(2, 'done', { key: 'b2', part: 2, label: '镜002-2', seconds: 4 })),
    cached(clip(1, 'done', { key: 'a', label: '镜001', seconds: 5 })),
    cached(clip(2, 'done', { key: 'b1', label: '镜002', seconds: 6 })),
  ];

  it('the ComposeRequest: order, shared shot numbers, cached paths, the mark, no bgmVolume', async () => {
    const { deps, calls } = composeDeps('/root');
    const progress: ComposeProgress[] = [];
    const r = await composeChapterEpisode(
      {
        workTitle: '长夜',
        episodeNo: 0,
        assets: ready,
        markGlobal: { mode: 'custom', text: '自制' },
        onProgress: (p) => progress.push(p),
      },
      deps,
    );
    const shot = (index: number, key: string, duration: number, cardTitle: string) => ({
      index,
      video: `/cache/${key}.mp4`,
      keepNativeAudio: true,
      duration,
      cardTitle,
      cardSub: '',
      cardDesc: '',
      dialogue: '',
    });
    expect(calls.req).toEqual({
      workTitle: '长夜',
      episodeNo: 1,
      outDir: '/root',
      shots: [
        shot(1, 'a', 5, '镜001'),
        shot(2, 'b1', 6, '镜002'),
        shot(2, 'b2', 4, '镜002-2'),
        // No seconds in its record: the length read from the cached file.
        shot(3, 'c', 5.04, '镜003'),
      ],
      bgm: null,
      aiMark: resolveMark({ mode: 'custom', text: '自制' }),
    });
    expect('bgmVolume' in calls.req!).toBe(false);
    expect(progress).toHaveLength(1);
    expect(composePercent(progress[0])).toBe(33);
    expect(calls.stopped).toBe(1);
    expect(calls.unpins).toEqual(calls.pins);
    expect(r.segments).toBe(3);
  });

  it('falls back to the ensured root; none at all is refused', async () => {
    const a = composeDeps(null, '/ensured');
    await composeChapterEpisode({ workTitle: 'w', assets: ready, markGlobal: null }, a.deps);
    expect(a.calls.req?.outDir).toBe('/ensured');
    const b = composeDeps(null, null);
    await expect(
      composeChapterEpisode({ workTitle: 'w', assets: ready, markGlobal: null }, b.deps),
    ).rejects.toThrow(NO_OUTPUT_DIR_TEXT);
  });

  it('outside the desktop: the desktop-only error of "render"', async () => {
    const { deps } = composeDeps('/root');
    await expect(
      composeChapterEpisode(
        { workTitle: 'w', assets: ready, markGlobal: null },
        { ...deps, archiveSupported: () => false },
      ),
    ).rejects.toMatchObject({ code: 'DESKTOP_ONLY', capability: 'render' });
  });

  it('a failing backend still unsubscribes and unpins', async () => {
    const { deps, calls } = composeDeps('/root');
    deps.compose = async () => {
      throw new Error('ffmpeg 退出码 1');
    };
    await expect(
      composeChapterEpisode(
        { workTitle: 'w', assets: ready, markGlobal: null, onProgress: () => undefined },
        deps,
      ),
    ).rejects.toThrow('ffmpeg 退出码 1');
    expect(calls.stopped).toBe(1);
    expect(calls.unpins).toEqual(calls.pins);
  });

  it('the end toast: a warning with a placeholder', () => {
    expect(
      composeDoneToast({
        output: '',
        durationSec: 14.96,
        segments: 3,
        withVoice: 0,
        placeholder: 1,
        note: '1 镜用了占位',
      }),
    ).toEqual({
      type: 'warning',
      duration: 8000,
      text: '成片已生成：3 段 · 15.0 秒。1 镜用了占位',
    });
    expect(
      composeDoneToast({ output: '', durationSec: 10, segments: 2, withVoice: 0, placeholder: 0, note: '' })
        .type,
    ).toBe('success');
  });
});
