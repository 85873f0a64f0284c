// The archive card's texts speak of this system: no drive letters, forward-slash paths, and who
// chose the folder in use.
import { describe, expect, it } from 'vitest';
import { ARCHIVE_INTRO, ARCHIVE_LAYOUT, DETECTING_TEXT, archiveBadge, rootOriginNote } from './archiveCard';

describe('the archive card texts', () => {
  it('name no drive letter and use forward slashes', () => {
    for (const text of [ARCHIVE_INTRO, DETECTING_TEXT, ...ARCHIVE_LAYOUT, rootOriginNote({})]) {
      expect(text).not.toMatch(/[A-Z] ?盘/);
      expect(text).not.toContain('\\');
    }
    expect(ARCHIVE_LAYOUT.every((p) => p.startsWith('VELORA/'))).toBe(true);
  });

  it.each<[{ manual?: boolean }, string]>([
    [{ manual: true }, '这个文件夹是你手动选择的'],
    [{ manual: false }, 'VELORA 文件夹由客户端自动创建'],
    [{}, 'VELORA 文件夹由客户端自动创建'],
  ])('the folder of %j: %s', (cfg, text) => {
    expect(rootOriginNote(cfg)).toContain(text);
    if (cfg.manual) expect(rootOriginNote(cfg)).not.toContain('数据盘');
  });

  it.each<[string, boolean, { root: string | null; auto: boolean }, string | null]>([
    ['a folder, archived automatically', true, { root: '/d/VELORA', auto: true }, '已启用'],
    ['a folder, 自动归档 unticked', true, { root: '/d/VELORA', auto: false }, null],
    ['no folder', true, { root: null, auto: true }, null],
    ['in a browser', false, { root: '/d/VELORA', auto: true }, null],
  ])('the badge with %s: %s', (_n, desktop, cfg, badge) => {
    expect(archiveBadge(desktop, cfg)).toBe(badge);
  });
});
