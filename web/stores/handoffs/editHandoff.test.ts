// The editor hand-off in session storage and where a render job came from.
import { beforeEach, describe, expect, it } from 'vitest';
import { MemoryStorage } from '@/../tests/standin/memoryStorage';
import {
  EDIT_HANDOFF_KEY,
  handoffToEditSources,
  sortHandoffClips,
  takeEditHandoff,
  writeEditHandoff,
  type EditHandoffClip,
} from './editHandoff';
import { NO_BOOK_TEXT, NO_CHAPTER_TEXT, jobSourceOf, renderJobsQuery, shotStudioQuery } from './jobSource';

let session: MemoryStorage;
beforeEach(() => {
  session = new MemoryStorage();
  Object.defineProperty(globalThis, 'sessionStorage', { value: session, configurable: true, writable: true });
});

const clip = (taskId: string, extra: Partial<EditHandoffClip> = {}): EditHandoffClip => ({
  taskId,
  title: `批 · 镜头1`,
  videoUrl: `http://x/${taskId}.mp4`,
  seconds: 5,
  ...extra,
});

describe('editor hand-off', () => {
  it('is read once', () => {
    expect(writeEditHandoff({ clips: [clip('j1:0')], label: ' 批 ', at: 7 })).toBe(true);
    expect(takeEditHandoff()).toEqual({ clips: [clip('j1:0')], label: '批', at: 7 });
    expect(takeEditHandoff()).toBeNull();
  });

  it.each<[string, unknown]>([
    ['not JSON', '{'],
    ['not an object', '[1]'],
    [
      'clips without a video',
      JSON.stringify({ clips: [{ taskId: 'a', videoUrl: ' ' }, 3, null], label: 'x', at: 1 }),
    ],
    ['no clips', JSON.stringify({ label: 'x' })],
  ])('%s gives nothing and is removed', (_name, text) => {
    session.setItem(EDIT_HANDOFF_KEY, String(text));
    expect(takeEditHandoff()).toBeNull();
    expect(session.getItem(EDIT_HANDOFF_KEY)).toBeNull();
  });

  it('normalises the clips that survive', () => {
    session.setItem(
      EDIT_HANDOFF_KEY,
      JSON.stringify({
        clips: [
          {
            taskId: ' j1:2 ',
            title: ' t ',
            videoUrl: ' http://x/a.mp4 ',
            seconds: -3,
            bookTitle: ' ',
            chapterNo: 2.9,
            chapterTitle: ' 章 ',
            shotIndex: 0,
          },
          { taskId: '', videoUrl: 'http://x/b.mp4' },
          { taskId: 'j1:3', videoUrl: 'http://x/c.mp4', seconds: Infinity, chapterNo: 'x' },
        ],
        label: 7,
        at: 'soon',
      }),
    );
    expect(takeEditHandoff()).toEqual({
      clips: [
        {
          taskId: 'j1:2',
          title: 't',
          videoUrl: 'http://x/a.mp4',
          seconds: 0,
          chapterNo: 2,
          chapterTitle: '章',
        },
        { taskId: 'j1:3', title: '', videoUrl: 'http://x/c.mp4', seconds: 0 },
      ],
      label: '',
      at: 0,
    });
  });

  it('a refused write answers false and throws nothing', () => {
    session.setItem = () => {
      throw new Error('quota');
    };
    expect(writeEditHandoff({ clips: [clip('a')], label: '', at: 0 })).toBe(false);
  });

  it('sorts by chapter, shot, the order number, then the task id', () => {
    const clips = [
      clip('b:1', { chapterNo: 2, shotIndex: 1 }),
      clip('z:0', { chapterNo: 1, shotIndex: 2 }),
      clip('old:0', { chapterNo: 1, shotIndex: 1 }),
      clip('new:0', { chapterNo: 1, shotIndex: 1 }),
      clip('a:0', { chapterNo: 1, shotIndex: 1 }),
      clip('none'),
    ];
    const created: Record<string, number> = { 'new:0': 20, 'old:0': 10, 'a:0': 20 };
    const order = sortHandoffClips(clips, (id) => created[id] ?? 0).map((c) => c.taskId);
    expect(order).toEqual(['none', 'old:0', 'a:0', 'new:0', 'z:0', 'b:1']);
    expect(clips[0]!.taskId).toBe('b:1');
    expect(handoffToEditSources({ clips: [clip('a')], label: '', at: 0 })).toEqual([
      { taskId: 'a', videoUrl: 'http://x/a.mp4', localVideoUrl: undefined, seconds: 5 },
    ]);
  });
});

describe('where a job came from', () => {
  it.each<[object, object]>([
    [{ projectId: 'shot_book-17_3' }, { bookId: 'book-17', chapterNo: 3, ok: true, why: '' }],
    [{ projectId: 'shot_a_b_12' }, { bookId: 'a_b', chapterNo: 12, ok: true, why: '' }],
    [{ projectId: 'shot_a_0' }, { bookId: 'a', chapterNo: null, ok: false, why: NO_CHAPTER_TEXT }],
    [
      { projectId: 'shot_a_0', chapterNo: 4.6 },
      { bookId: 'a', chapterNo: 4, ok: true, why: '' },
    ],
    [
      { projectId: 'shot_a_5', bookId: ' own ' },
      { bookId: 'own', chapterNo: 5, ok: true, why: '' },
    ],
    [
      { projectId: 'other', chapterNo: 2 },
      { bookId: '', chapterNo: 2, ok: false, why: NO_BOOK_TEXT },
    ],
    [{}, { bookId: '', chapterNo: null, ok: false, why: NO_BOOK_TEXT }],
  ])('%j', (job, source) => {
    expect(jobSourceOf(job)).toEqual(source);
  });

  it.each<[object, number | undefined, object]>([
    [
      { projectId: 'shot_b_3', jobId: ' j1 ' },
      0,
      { book: 'b', chapter: '3', job: 'j1', shot: '1', from: 'jobs' },
    ],
    [{ projectId: 'shot_b_0', jobId: 'j1' }, 4, { book: 'b', job: 'j1', shot: '5' }],
    [{ bookId: 'b', chapterNo: 2 }, -1, { book: 'b', chapter: '2', from: 'jobs' }],
    [{}, undefined, {}],
  ])('shot studio query of %j at %s', (job, index, query) => {
    expect(shotStudioQuery(job, index)).toEqual(query);
  });

  it.each<[unknown, unknown, unknown, object]>([
    [' b ', 3.5, ' j ', { book: 'b', chapter: '3', job: 'j' }],
    ['', 0, '', {}],
    [undefined, -2, 'j', { job: 'j' }],
  ])('render-jobs query of %j, %j, %j', (book, chapter, job, query) => {
    expect(renderJobsQuery(book, chapter, job)).toEqual(query);
  });
});
