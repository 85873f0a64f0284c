// The archive card's texts speak of this system: no drive letters, forward-slash paths, and who
// chose the folder in use.
import { describe, expect, it } from 'vitest';
import { ARCHIVE_INTRO, ARCHIVE_LAYOUT, DETECTING_TEXT, rootOriginNote } from './archiveCard';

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
});
