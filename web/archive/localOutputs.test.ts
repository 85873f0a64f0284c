// The episodes and edit exports of the archive folder, read from a real temporary folder through
// the page-side desktop object that answers as the program does.
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { freshArchiveEnv, type ArchiveEnv } from '../../tests/kits/archiveTestKit';
import { parseLocalOutputName, type LocalOutputKind } from './localOutputs';

describe('the name of an output file', () => {
  it.each<[LocalOutputKind, string, { title: string; episodeNo: number } | null]>([
    ['episode', '第1集_成片_雾城.mp4', { title: '雾城', episodeNo: 1 }],
    ['episode', '第12集_成片_雾城 · 上.MP4', { title: '雾城 · 上', episodeNo: 12 }],
    ['episode', '旧的一集.mp4', { title: '旧的一集', episodeNo: 0 }],
    ['episode', '.第1集_成片_雾城.mp4.1734.part', null],
    ['episode', '.第1集_成片_雾城.mp4', null],
    ['episode', '封面.png', null],
    ['edit', '雾城 · 第一章 雨夜_剪辑_0a1b2c3d.mp4', { title: '雾城 · 第一章 雨夜', episodeNo: 0 }],
    ['edit', '成片_剪辑_ffffffff.mp4', { title: '成片', episodeNo: 0 }],
    ['edit', '别处拷来的.mp4', { title: '别处拷来的', episodeNo: 0 }],
    ['edit', 'edit.json', null],
  ])('%s %s', (kind, name, expected) => {
    expect(parseLocalOutputName(kind, name)).toEqual(expected);
  });
});

describe('listing the archive folder', () => {
  let env: ArchiveEnv | null = null;
  afterEach(() => {
    env?.bridge?.uninstall();
    env = null;
  });

  it('lists the episodes of 成片 and the exports of 剪辑, newest first, and nothing else', async () => {
    env = await freshArchiveEnv();
    const { archive, bridge } = env;
    const root = (await archive.ensureArchiveRoot()).root!;
    const put = (rel: string, bytes = 'x', mtime = 0) => {
      const p = path.join(root, rel);
      fs.mkdirSync(path.dirname(p), { recursive: true });
      fs.writeFileSync(p, bytes);
      if (mtime) fs.utimesSync(p, mtime / 1000, mtime / 1000);
      return p;
    };
    const t = Date.parse('2025-03-07T10:00:00Z');
    put('成片/第1集_成片_雾城.mp4', 'a'.repeat(2048), t);
    put('成片/.第2集_成片_雾城.mp4.1741.part', 'half', t + 5000);
    put('剪辑/雾城 · 第一章 雨夜_剪辑_0a1b2c3d.mp4', 'b'.repeat(10), t + 2000);
    put('剪辑/雾城 · 第一章 雨夜/edit.json', '{}', t + 3000);
    put('剪辑/说明.txt', 'not a video', t + 4000);
    put('视频/雾城 · 第一章 雨夜_2025-03-07/镜001.mp4', 'c', t + 6000);

    const { listLocalOutputs } = await import('./localOutputs');
    const list = await listLocalOutputs();
    expect(list.map((o) => [o.kind, o.fileName, o.title, o.episodeNo, o.size, o.mtime])).toEqual([
      ['edit', '雾城 · 第一章 雨夜_剪辑_0a1b2c3d.mp4', '雾城 · 第一章 雨夜', 0, 10, t + 2000],
      ['episode', '第1集_成片_雾城.mp4', '雾城', 1, 2048, t],
    ]);
    expect(list[1]!.path).toBe(path.join(root, '成片', '第1集_成片_雾城.mp4'));
    expect(bridge.calls.some((c) => c.name.includes('write') || c.name.includes('remove'))).toBe(false);
  });

  it('is empty without an archive folder, or when its folders are missing', async () => {
    env = await freshArchiveEnv();
    const { listLocalOutputs } = await import('./localOutputs');
    expect(await listLocalOutputs()).toEqual([]);
    await env.archive.ensureArchiveRoot();
    expect(await listLocalOutputs()).toEqual([]);
  });

  it('is empty in a browser', async () => {
    env = await freshArchiveEnv({ desktop: false });
    env.archive.saveArchiveConfig({ root: '/tmp/somewhere' });
    const { listLocalOutputs } = await import('./localOutputs');
    expect(await listLocalOutputs()).toEqual([]);
  });
});
