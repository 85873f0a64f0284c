// Rendering and composing in the real desktop window (the program's test entry driven through
// WebKitWebDriver, a temporary HOME with a data disk of its own, real ffmpeg) against the stand-in
// service with its 2/3 s model: a seeded three-shot chapter is generated and followed to the end,
// its clips land in the archive's 视频 folder, where the bar takes them from (one whose file is gone
// is fetched into the media cache), and are composed into <root>/成片, whose frames show each
// shot's band colour in board order; "打开目录" reaches the desktop's opener, and after a reload
// the board and the run state come back without a model call.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { desktopShellAvailable, fakeDataDisk, useDesktopShell } from './desktopShell';
import { bandColour } from '../../service/routes/media';
import { chapterSignature } from '../../web/views/shots/board/boardCache';
import { controlHeaders } from '../standin/control';

const TEXT = Array.from({ length: 3 }, (_x, i) => `雨巷第${i + 1}幕，林默停下脚步。`).join('');
const BOOK = {
  id: 'book-1767225600025',
  title: '合成测试',
  category: '未分类',
  synopsis: '',
  chapters: [{ no: 1, title: '开端', content: TEXT, wordCount: 0 }],
  createdAt: '2026-01-01T00:00:00.000Z',
  updatedAt: '2026-01-01T00:00:00.000Z',
};
/** The chapter's board as the board cache keeps it: three shots of 2, 3 and 2 s. */
const BOARD = [
  { prompt: '雨巷镜1：林默停步', duration: 2, shotType: '中景' },
  { prompt: '雨巷镜2：林默回头', duration: 3, shotType: '近景' },
  { prompt: '雨巷镜3：路灯熄灭', duration: 2, shotType: '全景' },
];

function probe(file: string) {
  const r = spawnSync(
    'ffprobe',
    [
      '-v',
      'error',
      '-show_entries',
      'stream=codec_type,codec_name,width,height,r_frame_rate:format=duration',
      '-of',
      'json',
      file,
    ],
    { encoding: 'utf8' },
  );
  return JSON.parse(r.stdout) as {
    streams: Array<{
      codec_type: string;
      codec_name: string;
      width?: number;
      height?: number;
      r_frame_rate?: string;
    }>;
    format: { duration: string };
  };
}

/** The mean colour of a small patch of the frame at `t` seconds. */
function patchColour(file: string, t: number, x: number, y: number): [number, number, number] {
  const r = spawnSync('ffmpeg', [
    '-v',
    'error',
    '-ss',
    String(t),
    '-i',
    file,
    '-frames:v',
    '1',
    '-vf',
    `crop=16:16:${x}:${y}`,
    '-f',
    'rawvideo',
    '-pix_fmt',
    'rgb24',
    '-',
  ]);
  const px = r.stdout as Buffer;
  const sum = [0, 0, 0];
  for (let i = 0; i + 2 < px.length; i += 3) for (let c = 0; c < 3; c++) sum[c] += px[i + c]!;
  const n = Math.max(1, px.length / 3);
  return [sum[0]! / n, sum[1]! / n, sum[2]! / n];
}

const rgbOf = (hex: string): [number, number, number] => [
  parseInt(hex.slice(0, 2), 16),
  parseInt(hex.slice(2, 4), 16),
  parseInt(hex.slice(4, 6), 16),
];

describe.skipIf(!desktopShellAvailable(['ffprobe']))(
  'shot rendering in the desktop window',
  { timeout: 300_000 },
  () => {
    const shell = useDesktopShell({
      name: 'quorix-shot-render-desktop',
      screen: { width: 1366, height: 868 },
      env: (standinUrl) => {
        const { mounts } = fakeDataDisk(shell.home);
        const bin = join(shell.home, 'bin');
        mkdirSync(bin, { recursive: true });
        writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$1" >> "$HOME/opened.txt"\n', {
          mode: 0o755,
        });
        // The service is the run's base, as ./run.sh gives it: the shell downloads clips from this
        // computer only from the base in force.
        return {
          QUORIX_MOUNT_TABLE: mounts,
          PATH: `${bin}:${process.env.PATH}`,
          QUORIX_API_BASE: standinUrl,
        };
      },
      prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');
       localStorage.setItem('quorix_compliance_version', 'v1.2');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       localStorage.setItem('quorix_archive_import_prompted', '1');
       localStorage.setItem('quorix_archive_cfg', JSON.stringify({ auto: true }));
       localStorage.setItem('quorix_novels', ${JSON.stringify(JSON.stringify([BOOK]))});
       location.hash = '#/login';`,
    });
    const { inPage, until } = shell;
    const root = () => join(shell.home, 'disk', 'VELORA');
    const click = (testid: string) => inPage(`document.querySelector('[data-testid=${testid}]').click();`);
    const textOf = (testid: string) =>
      inPage<string>(`return document.querySelector('[data-testid=${testid}]')?.textContent ?? '';`);
    const modelCalls = () => shell.standin.requestLog().filter((e) => e.path === '/api/v1/llm/chat').length;

    it('generates, follows, fetches and composes the chapter; the episode shows its shots in board order', async () => {
      const res = await fetch(shell.standin.url + '/api/v1/standin/studio/options', {
        method: 'POST',
        headers: controlHeaders(shell.standin.controlSecret),
        body: JSON.stringify({ defaultModel: 'standin-fast' }),
      });
      expect(res.ok).toBe(true);
      await until('the sign-in page', `return !!document.querySelector('[data-testid=demo-login]');`);
      await click('demo-login');
      await until('the home page', `return location.hash === '#/home';`);
      await until(
        'the archive folder',
        `return !!JSON.parse(localStorage.getItem('quorix_archive_cfg') || '{}').root;`,
      );
      const sig = chapterSignature(TEXT, null);
      mkdirSync(join(root(), '.boards'), { recursive: true });
      writeFileSync(
        join(root(), '.boards', `${BOOK.id}__1.json`),
        JSON.stringify({
          bookId: BOOK.id,
          chapterNo: 1,
          ver: 1,
          sig: `${sig.text}-${sig.bible}`,
          sigText: sig.text,
          sigBible: sig.bible,
          shots: BOARD,
          fromAi: true,
          total: 7,
          at: Date.now(),
        }),
      );
      await inPage(`location.hash = '#/shots?book=${BOOK.id}&chapter=1';`);
      await until('three shots', `return document.querySelectorAll('[data-card="shot"]').length === 3;`);
      const board = BOARD;
      const boardSeconds = board.reduce((s, x) => s + x.duration, 0);
      expect(modelCalls()).toBe(0);

      await until(
        'the studio bar',
        `return !!document.querySelector('[data-testid=bar-generate]:not([disabled])');`,
      );
      await click('bar-generate');
      await until('the cost dialog', `return !!document.querySelector('[data-testid=acd-confirm]');`);
      await click('acd-confirm');
      await until(
        'the batch done',
        `return (document.querySelector('[data-testid=result-heading]')?.textContent || '').includes('出片了');`,
      );
      const videos = join(root(), '视频');
      const clips = () =>
        existsSync(videos)
          ? (readdirSync(videos, { recursive: true }) as string[]).filter((p) => p.endsWith('.mp4'))
          : [];
      await shell.waitFor('three clips in 视频', () => clips().length === 3);

      // The rows say each clip is saved on this computer, and so does the bar: nothing to download.
      await until(
        'the rows saved',
        `const a = [...document.querySelectorAll('[data-testid=row-archive]')].map((e) => e.textContent);
         return a.length === 3 && a.every((t) => t === '已存到本机');`,
      );
      await click('episode-refresh');
      await until(
        'the clips listed',
        `return (document.querySelector('[data-testid=episode-count]')?.textContent || '').includes('3/3 镜 · 3 段');`,
      );
      await until(
        'all on this computer',
        `return (document.querySelector('[data-testid=episode-cached]')?.textContent || '').includes('已缓存 3/3');`,
      );
      expect(await textOf('episode-hint')).toBe('全部 3 条已在本机（3 镜），可以合成');
      expect(
        await inPage<boolean>(`return document.querySelector('[data-testid=episode-download]').disabled;`),
      ).toBe(true);

      // A clip whose saved file is gone is fetched into the media cache by 「下载到本机」.
      const gone = join(videos, clips().sort()[1]!);
      rmSync(gone);
      await click('episode-refresh');
      await until(
        'one clip missing',
        `return (document.querySelector('[data-testid=episode-cached]')?.textContent || '').includes('已缓存 2/3');`,
      );
      expect(await textOf('episode-hint')).toBe('还有 1 条没缓存到本机 —— 先「下载到本机」再合成');
      await until(
        'download enabled',
        `return !document.querySelector('[data-testid=episode-download]').disabled;`,
      );
      await click('episode-download');
      await until(
        'all cached',
        `return (document.querySelector('[data-testid=episode-cached]')?.textContent || '').includes('已缓存 3/3');`,
      );
      await until(
        'compose enabled',
        `return !document.querySelector('[data-testid=episode-compose]').disabled;`,
      );
      await inPage(`window.__seenProgress = [];
      const bar = document.querySelector('[data-testid=episode-bar]');
      new MutationObserver(() => {
        const p = bar.querySelector('[data-testid=episode-progress]');
        if (p) window.__seenProgress.push(Number(p.value));
      }).observe(bar, { subtree: true, childList: true, attributes: true, characterData: true });`);
      await click('episode-compose');
      await until('the output', `return !!document.querySelector('[data-testid=episode-output]');`);
      const progress = await inPage<number[]>(`return window.__seenProgress;`);
      expect(progress.length).toBeGreaterThan(0);

      const out = join(root(), '成片', `第1集_成片_${BOOK.title}.mp4`);
      expect(existsSync(out)).toBe(true);
      expect(statSync(out).size).toBeGreaterThan(0);
      expect(
        await inPage<string>(`return document.querySelector('[data-testid=episode-output]').title;`),
      ).toBe(out);
      const info = probe(out);
      const v = info.streams.find((s) => s.codec_type === 'video')!;
      const a = info.streams.find((s) => s.codec_type === 'audio')!;
      expect([v.codec_name, v.width, v.height, v.r_frame_rate]).toEqual(['h264', 1080, 1920, '30/1']);
      expect(a.codec_name).toBe('aac');
      expect(Math.abs(Number(info.format.duration) - boardSeconds)).toBeLessThanOrEqual(0.1);

      // Each shot's middle shows its band colour (the top fifth of the clip), in board order.
      let start = 0;
      board.forEach((shot, i) => {
        const got = patchColour(out, start + shot.duration / 2, 280, 180);
        const want = rgbOf(bandColour(i + 1));
        for (let c = 0; c < 3; c++) expect(Math.abs(got[c]! - want[c]!)).toBeLessThan(40);
        start += shot.duration;
      });

      await click('episode-reveal');
      const opened = join(shell.home, 'opened.txt');
      await shell.waitFor('the opener', () => existsSync(opened));
      expect(readFileSync(opened, 'utf8')).toContain(join(root(), '成片'));

      // After a reload the board and the run state come back, and no model is asked.
      shell.standin.clearLog();
      // The driver's reload: it waits for the new page, so the waits below cannot pass on the old one.
      await shell.reload();
      await until(
        'three shots again',
        `return document.querySelectorAll('[data-card="shot"]').length === 3;`,
      );
      await until(
        'the rows again',
        `return document.querySelectorAll('[data-testid=result-row][data-status=succeed]').length === 3;`,
      );
      expect(await textOf('result-heading')).toBe('出片了');
      expect(modelCalls()).toBe(0);
    });
  },
);
