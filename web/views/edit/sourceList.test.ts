import { describe, expect, it } from 'vitest';
import { edlFromSource } from '../../domain/edlOps';
import type { RenderJob, StudioTask } from '@/api/studio';
import { asset, clip, doc, layout } from '../../../tests/kits/edlTestKit';
import {
  buildSourceList,
  duplicateQuestion,
  jobSources,
  mergeSources,
  originalLengthNote,
  assetIsSource,
  sourceShotKey,
  sourcesForAssets,
  sourcesOnTimeline,
  studioSources,
  takeInHandoff,
  type EditPageSource,
} from './sourceList';

const src = (taskId: string, more: Partial<EditPageSource> = {}): EditPageSource => ({
  kind: 'video',
  taskId,
  status: 'succeed',
  title: taskId,
  seconds: 5,
  videoUrl: `https://cdn.example/${taskId}.mp4`,
  createdAt: 0,
  ...more,
});

describe('the source list', () => {
  it('takes succeeded videos with an address from the studio', () => {
    const items: StudioTask[] = [
      { taskId: 'a', kind: 'video', taskStatus: 'succeed', videoUrl: '/m/a.mp4', title: 'A', seconds: 6 },
      { taskId: 'b', kind: 'video', taskStatus: 'failed', videoUrl: '/m/b.mp4' },
      { taskId: 'c', kind: 'image', taskStatus: 'succeed', videoUrl: '/m/c.png' },
      { taskId: 'd', kind: 'video', taskStatus: 'succeed' },
      { taskId: 'e', kind: 'video', taskStatus: 'succeed', localVideoUrl: '/local/e.mp4', duration: 3 },
    ];
    expect(studioSources(items).map((s) => [s.taskId, s.seconds])).toEqual([
      ['a', 6],
      ['e', 3],
    ]);
  });

  it('names a job shot "rj-{job}-{i}" with its title and resolved address', () => {
    const job: RenderJob = {
      jobId: 'j7',
      status: 'done',
      title: '',
      chapterNo: 2,
      finishedAt: 500,
      shots: [
        { index: 0, status: 'succeed', videoUrl: '/v/0.mp4', seconds: 4, doneAt: 100 },
        { index: 1, status: 'failed' },
        { index: 2, status: 'succeed', downloadUrl: '/v/2.mp4', duration: 3 },
      ],
    };
    const list = jobSources(job, (p) => 'http://svc' + p);
    expect(list.map((s) => [s.taskId, s.title, s.shotIndex, s.videoUrl, s.seconds, s.createdAt])).toEqual([
      ['rj-j7-0', '队列作业 · 镜头1', 1, 'http://svc/v/0.mp4', 4, 100],
      ['rj-j7-2', '队列作业 · 镜头3', 3, 'http://svc/v/2.mp4', 3, 500],
    ]);
    expect(list[0]!.externalFrom).toBe('renderQueue');
  });

  it.each([
    [
      'every source has a shot number: by shot, then oldest first',
      [
        src('x', { shotIndex: 2, createdAt: 1 }),
        src('y', { shotIndex: 1, createdAt: 5 }),
        src('z', { shotIndex: 1, chapterNo: 2, createdAt: 2 }),
      ],
      ['z', 'y', 'x'],
    ],
    [
      'one without: newest first',
      [
        src('x', { shotIndex: 2, createdAt: 1 }),
        src('y', { createdAt: 5 }),
        src('z', { shotIndex: 1, createdAt: 2 }),
      ],
      ['y', 'z', 'x'],
    ],
  ])('sorts when %s', (_n, list, want) => {
    expect(buildSourceList(list, []).map((s) => s.taskId)).toEqual(want);
  });

  it('leaves the order alone when reading the jobs failed', () => {
    const list = [src('x', { createdAt: 1 }), src('y', { createdAt: 5 })];
    expect(buildSourceList(list, null).map((s) => s.taskId)).toEqual(['x', 'y']);
  });

  it('merges copies of a shot by key, the higher score winning and the gaps filled', () => {
    const merged = mergeSources([
      src('studio-1', { chapterNo: 3, shotIndex: 1, seconds: 0, modelLabel: 'M', bookTitle: 'B' }),
      src('rj-j-0', { chapterNo: 3, shotIndex: 1, shotPart: 1, localVideoUrl: '/l/0.mp4', seconds: 4 }),
      src('other', { chapterNo: 3, shotIndex: 1, shotPart: 2 }),
      src('t1', { bookTitle: 'B', chapterTitle: 'C', shotIndex: 5 }),
      src('t2', { bookTitle: 'B', chapterTitle: 'C', shotIndex: 5, ratio: '9:16' }),
      src('n1'),
      src('n2'),
    ]);
    expect(merged.map((s) => s.taskId)).toEqual(['rj-j-0', 'other', 't2', 'n1', 'n2']);
    expect(merged[0]).toMatchObject({
      seconds: 4,
      modelLabel: 'M',
      bookTitle: 'B',
      localVideoUrl: '/l/0.mp4',
    });
  });
});

describe('the identity of a shot', () => {
  const work = src('rj-1-0', { externalJobId: 'rj-1', shotIndex: 1 });
  const listed = src('rj-rj-1-0', { externalJobId: 'rj-1', shotIndex: 1 });
  it.each([
    ['a hand-off shot and the service work item', 'rj-1:0', work, true],
    ['a hand-off shot and the source-list entry', 'rj-1:0', listed, true],
    ['a saved source-list id and the work item', 'rj-rj-1-0', work, true],
    ['a saved work-item id and the source-list entry', 'rj-1-0', listed, true],
    ['another shot of the job', 'rj-1:1', work, false],
    ['the same shot number of another job', 'rj-2:0', work, false],
    ['a studio task by its id', 'st-3', src('st-3'), true],
    ['another studio task', 'st-3', src('st-4'), false],
    ['a studio task that looks like a job shot', 'st:2', src('st-2'), false],
  ])('%s: %s', (_n, assetId, source, want) => expect(assetIsSource(assetId, source)).toBe(want));

  it('finds a handed-over asset in the list and counts it as on the timeline', () => {
    const edl = doc([clip('c1', 0, 2, 0, { assetId: 'rj-1:0' })], [asset('rj-1:0', 4, 'https://old/0.mp4')]);
    const list = [
      src('rj-1-0', { externalJobId: 'rj-1', shotIndex: 1, videoUrl: 'https://new/0.mp4' }),
      src('rj-1-1', { externalJobId: 'rj-1', shotIndex: 2 }),
    ];
    expect(sourcesForAssets(edl, list).map((s) => [s.taskId, s.videoUrl])).toContainEqual([
      'rj-1:0',
      'https://new/0.mp4',
    ]);
    expect(sourcesOnTimeline(edl, list).map((s) => s.taskId)).toEqual(['rj-1-0']);
  });

  it('gives the job id to the shots of a job', () => {
    const [s] = jobSources(
      { jobId: 'rj-4', status: 'done', shots: [{ index: 2, status: 'succeed', videoUrl: '/v.mp4' }] },
      (p) => p,
    );
    expect([s!.taskId, sourceShotKey(s!)]).toEqual(['rj-rj-4-2', 'rj-4:2']);
  });
});

describe('taking in a hand-off', () => {
  const handoff = {
    label: '第一章 合并',
    at: 0,
    clips: [
      { taskId: 'j:0', title: '镜头1', videoUrl: 'https://v/0.mp4', seconds: 2 },
      { taskId: 'j:1', title: '镜头2', videoUrl: 'https://v/1.mp4', seconds: 0 },
      { taskId: 'j:2', title: '镜头3', videoUrl: 'https://v/2.mp4', seconds: 3 },
    ],
  };

  it('skips a clip without a length, counts it and keeps the hand-off ids', () => {
    const r = takeInHandoff(handoff, [2, 0, 3], (p) => p);
    expect(r.used).toEqual(['j:0', 'j:2']);
    expect(r.skipped).toBe(1);
    expect(r.edl!.assets.map((a) => a.id)).toEqual(['j:0', 'j:2']);
    expect(layout(r.edl!).map((c) => c[3])).toEqual([0, 2]);
    expect(r.label).toEqual({ label: '第一章 合并', n: 2 });
    expect(r.toast).toBe('已把 2 段按镜序接上时间轴（另有 1 段取不到时长，没接进来）');
  });

  it('names the project after the label cut to 24, else the first title', () => {
    const long = takeInHandoff({ ...handoff, label: 'a/'.repeat(20) }, [2, 2, 2], (p) => p);
    expect(long.projectName).toBe('a_'.repeat(12));
    const untitled = takeInHandoff({ ...handoff, label: '' }, [2, 2, 2], (p) => p);
    expect(untitled.label.label).toBe('镜头1');
    expect(untitled.toast).toBe('已把 3 段按镜序接上时间轴');
  });

  it('builds nothing when no clip has a length', () => {
    expect(takeInHandoff(handoff, [0, 0, 0], (p) => p).edl).toBeNull();
  });
});

describe('the sources on the timeline', () => {
  it('opens a source of 2, 2 and 2 s shots as three clips of 6.0s', () => {
    const edl = edlFromSource({
      taskId: 's',
      title: 's',
      seconds: 6,
      videoUrl: 'u',
      shots: [{ duration: 2 }, { duration: 2 }, { duration: 2 }],
    });
    expect(edl.tracks[0]!.clips).toHaveLength(3);
    expect(originalLengthNote(edl, 6)).toBe('');
    expect(originalLengthNote(doc([clip('a', 0, 2, 0)]), 6)).toBe('（原 6.0s）');
  });

  it('asks before adding sources already on the timeline', () => {
    const s = (t: string) => src(t, { title: t });
    expect(duplicateQuestion([])).toBeNull();
    expect(duplicateQuestion([s('甲'), s('乙')])).toBe(
      '其中 2 条已经在时间轴上了：甲、乙。再加一遍会在末尾重复出现（同一镜放两次），确定要继续吗？',
    );
    expect(duplicateQuestion([s('甲'), s('乙'), s('丙'), s('丁')])).toContain('甲、乙、丙 等。');
  });
});
