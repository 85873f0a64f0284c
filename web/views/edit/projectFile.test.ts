import { describe, expect, it } from 'vitest';
import type { Edl } from '../../domain/edl';
import { asset, clip, doc } from '../../../tests/kits/edlTestKit';
import {
  defaultProjectName,
  exportTitle,
  hasUnsavedChanges,
  isAllowedAssetPath,
  mtimeText,
  parseProject,
  projectJson,
  saveAsName,
  saveAsPrefill,
  saveName,
  snapshotOf,
  unsavedQuestion,
} from './projectFile';

describe('the unsaved rule', () => {
  const edl = doc([clip('a', 0, 2, 0)]);
  const edited = doc([clip('a', 0, 1.5, 0)]);
  it.each([
    ['nothing open', 'empty', null, '', 0, false, false],
    ['a source, no edits', 'source', edl, '', 0, false, false],
    ['a source with an edit', 'source', edited, '', 1, false, true],
    ['a source with only a mark change', 'source', edl, '', 0, true, true],
    ['a project as saved', 'project', edl, snapshotOf(edl), 3, false, false],
    ['a project edited', 'project', edited, snapshotOf(edl), 0, false, true],
    ['a project edited and undone back', 'project', edl, snapshotOf(edl), 0, false, false],
    [
      'a project with a mark change',
      'project',
      { ...edl, mark: { mode: 'custom', text: 'x' } } as Edl,
      snapshotOf(edl),
      0,
      false,
      true,
    ],
    ['a hand-off never saved', 'handoff', edl, '', 0, false, true],
    ['a hand-off as saved', 'handoff', edl, snapshotOf(edl), 0, false, false],
    ['a hand-off edited', 'handoff', edited, snapshotOf(edl), 0, false, true],
  ] as const)('%s', (_n, shape, doc_, snapshot, undoDepth, markChanged, want) => {
    expect(hasUnsavedChanges({ shape, edl: doc_, snapshot, undoDepth, markChanged })).toBe(want);
  });

  it('asks with the action word', () => {
    expect(unsavedQuestion('openSource')).toBe('当前时间轴还有改动没保存，换一条片就全没了。');
    expect(unsavedQuestion('openProject')).toBe('当前时间轴还有改动没保存，打开另一个工程就全没了。');
  });
});

describe('names', () => {
  const ctx = { mergeLabel: null, projectName: '', sourceTitle: '雨夜 · 第一镜' };
  it.each([
    [' a/b ', ctx, 'a_b'],
    ['', { ...ctx, projectName: '旧工程' }, '旧工程'],
    ['', ctx, '雨夜 · 第一镜'],
    ['', { ...ctx, mergeLabel: '合并标签' }, '合并标签'],
    ['', { ...ctx, sourceTitle: '' }, '未命名工程'],
    ['', { ...ctx, sourceTitle: '长'.repeat(30) }, '长'.repeat(24)],
  ])('saving %j names it %s', (given, c, want) => expect(saveName(given, c)).toBe(want));

  it('prefills save-as and refuses an empty name', () => {
    expect(saveAsPrefill({ ...ctx, projectName: 'P' })).toBe('P 副本');
    expect(saveAsPrefill(ctx)).toBe('雨夜 · 第一镜 副本');
    expect(saveAsName('  / ')).toBe('_');
    expect(saveAsName('   ')).toBeNull();
    expect(saveAsName('...')).toBeNull();
    expect(defaultProjectName(ctx)).toBe('雨夜 · 第一镜');
  });

  it.each([
    [{ mergeLabel: 'M', projectName: 'P', sourceTitle: 'S', projectOpen: true }, 'M'],
    [{ mergeLabel: null, projectName: 'P', sourceTitle: 'S', projectOpen: true }, 'P'],
    [{ mergeLabel: null, projectName: 'P', sourceTitle: 'S', projectOpen: false }, 'S'],
    [{ mergeLabel: null, projectName: '', sourceTitle: '', projectOpen: false }, '成片'],
    [{ mergeLabel: 'x'.repeat(30), projectName: '', sourceTitle: '', projectOpen: false }, 'x'.repeat(24)],
  ])('titles the export %j as %s', (c, want) => expect(exportTitle(c)).toBe(want));

  it('shows a modification time zero-padded, nothing for 0', () => {
    const local = (ms: number) => new Date(new Date(ms).toISOString().replace('Z', ''));
    expect(mtimeText(Date.UTC(2026, 0, 5, 7, 3), local)).toBe('2026-01-05 07:03');
    expect(mtimeText(Date.UTC(2026, 0, 5, 7, 3) / 1000, local)).toBe('2026-01-05 07:03');
    expect(mtimeText(0)).toBe('');
  });

  it('writes a project as two-space JSON', () => {
    const edl = doc([clip('a', 0, 2, 0)]);
    expect(projectJson(edl)).toBe(JSON.stringify(edl, null, 2));
  });
});

describe('opening a project', () => {
  const roots = { cacheDir: '/home/u/.local/share/app/media-cache', archiveRoot: '/data/VELORA' };
  const good = (path: string) => doc([clip('c1', 0, 2, 0)], [asset('A', 10, path)]);
  const open = (edl: unknown) => parseProject(JSON.stringify(edl), roots);

  it.each([
    ['https://cdn.example/a.mp4', true],
    ['http://127.0.0.1:9/a.mp4', true],
    ['/home/u/.local/share/app/media-cache/A.mp4', true],
    ['/data/VELORA/视频/a.mp4', true],
    ['视频/a.mp4', false],
    ['file:///data/VELORA/a.mp4', false],
    ['ftp://x/a.mp4', false],
    ['concat:/data/VELORA/a.mp4|/etc/passwd', false],
    ['/etc/passwd', false],
    ['/data/VELORA-other/a.mp4', false],
    ['/data/VELORA/../etc/a.mp4', false],
    ['/data/VELORA', false],
    [' /data/VELORA/a.mp4', false],
  ])('an asset at %s may be opened: %s', (path, want) => {
    expect(isAllowedAssetPath(path, roots)).toBe(want);
    const r = open(good(path));
    expect(r.ok).toBe(want);
    if (!r.ok) expect(r.message).toBe('工程文件有问题：素材「A」的地址不能用');
  });

  it.each([
    ['broken JSON', '{"assets": [', '工程文件有问题：不是有效的 JSON'],
    [
      'a NaN start',
      JSON.stringify(good('https://a/b.mp4')).replace('"at":0', '"at":"NaN"'),
      '工程文件有问题：片段「c1」的 at 不是数字',
    ],
    [
      'a duplicate clip id',
      JSON.stringify(doc([clip('c1', 0, 2, 0), clip('c1', 2, 4, 2)], [asset('A', 10, 'https://a/b.mp4')])),
      '工程文件有问题：片段「c1」重复了',
    ],
    [
      'a duplicate asset id',
      JSON.stringify(
        doc([clip('c1', 0, 2, 0)], [asset('A', 10, 'https://a/b.mp4'), asset('A', 5, 'https://a/c.mp4')]),
      ),
      '工程文件有问题：素材「A」重复了',
    ],
    [
      'an unknown filter',
      JSON.stringify(
        doc([clip('c1', 0, 2, 0, { filter: 'sepia' as never })], [asset('A', 10, 'https://a/b.mp4')]),
      ),
      '工程文件有问题：片段「c1」的滤镜不认识',
    ],
    [
      'an overlap',
      JSON.stringify(doc([clip('c1', 0, 2, 0), clip('c2', 0, 2, 1)], [asset('A', 10, 'https://a/b.mp4')])),
      '工程文件有问题：有两段叠在一起了 —— 点上方「贴齐」',
    ],
  ])('refuses %s', (_n, textIn, message) => {
    expect(parseProject(textIn, roots)).toEqual({ ok: false, message });
  });

  it('opens a sound project as it was saved', () => {
    const edl = good('https://a/b.mp4');
    expect(parseProject(projectJson(edl), roots)).toEqual({ ok: true, edl });
  });
});
