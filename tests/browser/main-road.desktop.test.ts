// The main road in the real desktop window, one step after the other: first start and demo
// sign-in, a book imported and edited, its story bible with a locked portrait, the shot board
// split, fitted, priced and rendered, the episode composed with real ffmpeg, the batch on the
// render-jobs page handed to the editor, the edit saved and exported, and the works, library and
// balance after the charges; then faults on the road's second chapter: the service dropping while
// a batch renders, a refused shot, and an archive folder that became read-only before composing.
// The program's test entry runs on a private virtual screen with a temporary HOME and a data disk
// of its own (the archive folder), against the stand-in service with scripted model answers.
// Each step leaves a screenshot in build/test-artifacts/main-road, kept after the run, so a
// broken road shows where it broke; a step after a broken one is skipped.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect } from 'vitest';
import { PNG, SOURCE_DIR, type DecodedPng } from '../desktop/desktop_support.mjs';
import { bandColour } from '../../service/routes/media';
import { RECORD_TOASTS, desktopShellAvailable, fakeDataDisk, useDesktopShell, useRoad } from './desktopShell';
import { signedMember, type Member } from '../standin/member';
import { controlHeaders, standinControl } from '../standin/control';

const SCREEN = { width: 1366, height: 868 };
const ARTEFACTS = join(SOURCE_DIR, 'build', 'test-artifacts', 'main-road');

/** Three beats of a scene, each long enough for a shot of about five seconds. */
const beats = (mark: string) =>
  Array.from(
    { length: 3 },
    (_x, i) =>
      `${mark}第${i + 1}幕，林默撑着伞沿着潮湿的青石板路慢慢走向远处那盏昏黄的路灯，雨水顺着伞沿不停地滴落在他的肩头，巷子深处传来几声犬吠和隐约的脚步声。`,
  ).join('');
const NOVEL = [
  `第一章 雨巷\n${beats('雨巷')}`,
  `第二章 重逢\n${beats('重逢')}`,
  `第三章 离别\n${beats('离别')}`,
].join('\n');
const BOOK_TITLE = '雨巷';
const EDITED = '林默在巷口停下，回头望了一眼。';

const LOOK = '瘦高，短发，眉眼清冷，黑色风衣';
const BIBLE_REPLY = JSON.stringify({
  characters: [{ name: '林默', role: 'lead', style: LOOK }],
  scenes: [{ name: '雨巷', desc: '潮湿的青石板小巷', usedIn: ['第1章'] }],
  style: { look: '写实', palette: '冷灰', suffix: '电影感' },
});
// A picture of about 70 characters: a shot of five seconds, more than the fast model's longest.
const PICTURE =
  '林默撑着黑伞走在湿漉漉的青石板长街上，镜头从背后缓缓跟随，两侧斑驳的白墙上挂着褪色的灯笼，' +
  '远处路灯昏黄，细雨在灯光里斜斜飘落，水洼映出他孤单的身影';
// Chapter 2's board: two short shots, the second refused by the service until its prompt changes.
const FAULT_REPLY = JSON.stringify(
  ['重逢镜1：雨巷尽头的旧门缓缓打开', '[fail:画面不合规] 重逢镜2：雨停了，巷口的灯笼亮起'].map((prompt) => ({
    prompt,
    shotType: '远景',
    lines: [],
  })),
);
const SPLIT_REPLY = JSON.stringify(
  Array.from({ length: 3 }, (_x, i) => ({
    prompt: `${i === 0 ? '[blackhead:0.5] ' : ''}雨巷镜${i + 1}：${PICTURE}`,
    shotType: '中景',
    cameraMove: '跟拍',
    lines: [],
  })),
);

function gb18030(text: string): Buffer {
  return execFileSync('iconv', ['-f', 'UTF-8', '-t', 'GB18030'], { input: Buffer.from(text, 'utf8') });
}

/**
 * Makes the archive folder read-only, or writable again. Root's writes pass file modes, so the
 * folders are then also made immutable.
 */
function lockArchive(root: string, on: boolean) {
  const root0 = process.getuid?.() === 0;
  if (on) {
    execFileSync('chmod', ['-R', 'a-w', root]);
    if (root0) execFileSync('chattr', ['-R', '+i', root]);
  } else {
    if (root0) execFileSync('chattr', ['-R', '-i', root]);
    execFileSync('chmod', ['-R', 'u+w', root]);
  }
}

/** Whether `lockArchive` can work here: file modes hold for other users, immutable files for root. */
function canLockFolders(): boolean {
  if (process.getuid?.() !== 0) return true;
  const dir = mkdtempSync(join(tmpdir(), 'quorix-lock-'));
  try {
    execFileSync('chattr', ['+i', dir], { stdio: 'ignore' });
    execFileSync('chattr', ['-i', dir], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
const ARCHIVE_LOCK = canLockFolders();

function filesUnder(dir: string, ext: string): string[] {
  if (!existsSync(dir)) return [];
  return (readdirSync(dir, { recursive: true }) as string[])
    .map((p) => join(dir, p))
    .filter((p) => p.endsWith(ext) && statSync(p).isFile());
}

interface Probe {
  streams: { codec_type: string; codec_name: string; width?: number; height?: number }[];
  format: { duration: string };
}
function ffprobe(file: string): Probe {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', file]);
  return JSON.parse(out.toString('utf8')) as Probe;
}

/** One frame of `file` at `t` seconds, decoded from PNG. */
function frameAt(file: string, t: number): DecodedPng {
  const png = execFileSync('ffmpeg', [
    '-v',
    'error',
    '-ss',
    t.toFixed(3),
    '-i',
    file,
    '-frames:v',
    '1',
    '-f',
    'image2pipe',
    '-c:v',
    'png',
    '-',
  ]);
  return PNG.sync.read(png);
}
const pixel = (png: DecodedPng, x: number, y: number) => {
  const i = (y * png.width + x) * 4;
  return [png.data[i]!, png.data[i + 1]!, png.data[i + 2]!] as const;
};
function colourNear(rgb: readonly number[], hex: string): boolean {
  const want = [0, 2, 4].map((k) => parseInt(hex.slice(k, k + 2), 16));
  return want.every((c, k) => Math.abs(c - rgb[k]!) <= 24);
}
/** How many near-white pixels a rectangle holds. */
function lightPixels(png: DecodedPng, x0: number, y0: number, w: number, h: number): number {
  let n = 0;
  for (let y = y0; y < y0 + h; y++)
    for (let x = x0; x < x0 + w; x++) if (pixel(png, x, y).every((c) => c >= 200)) n++;
  return n;
}

describe.skipIf(!desktopShellAvailable(['iconv', 'ffprobe']))(
  'the main road in the desktop window',
  { timeout: 240_000 },
  () => {
    let root = '';
    const shell = useDesktopShell({
      name: 'quorix-main-road',
      screen: SCREEN,
      env: (standinUrl) => {
        // A data disk inside the temporary HOME, named by the mount table the program reads.
        const fake = fakeDataDisk(shell.home);
        root = fake.root;
        const mounts = fake.mounts;
        return { QUORIX_MOUNT_TABLE: mounts, QUORIX_API_BASE: standinUrl };
      },
      // Only the service's address: the terms, the onboarding and the sign-in are the road's own.
      prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');`,
    });
    const { inPage, until } = shell;

    // One road: a step that breaks leaves the ones after it skipped, not failed in its wake.
    const { step, snap, click, clickText, visible, textShown, fill } = useRoad(shell, {
      artefacts: ARTEFACTS,
      screen: SCREEN,
      timeout: 420_000,
    });
    /** A reload, and the onboarding skipped again: a skip lasts for the page's life. */
    async function reload() {
      await shell.reload();
      // The window may take a while to start the page again on a busy machine.
      await until(
        'the onboarding after the reload',
        `const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === '跳过引导');
         if (!b) return false;
         b.click();
         return true;`,
      );
    }
    async function llmScript(rules: unknown[]) {
      const res = await fetch(shell.standin.url + '/api/v1/standin/llm/script', {
        method: 'POST',
        headers: controlHeaders(shell.standin.controlSecret),
        body: JSON.stringify(rules),
      });
      expect(res.ok).toBe(true);
    }
    const control = () => standinControl(shell.standin);
    const modelCalls = () => shell.standin.requestLog().filter((e) => e.path === '/api/v1/llm/chat').length;
    const storedBook = () =>
      inPage<{ id: string; title: string; chapters: { no: number; title: string; content: string }[] }>(
        `return JSON.parse(localStorage.getItem('quorix_novels') || '[]').find((b) => b.title === args[0]);`,
        BOOK_TITLE,
      );
    let bookId = '';
    let startBalance = 0;
    /** The shots' seconds in board order, from the board's file in the archive folder. */
    const boardDurations = () =>
      (
        JSON.parse(readFileSync(join(root, '.boards', `${bookId}__1.json`), 'utf8')) as {
          shots: { duration: number }[];
        }
      ).shots.map((x) => x.duration);
    let member: Member | undefined;
    const me = () => {
      if (!member) throw new Error('not signed in');
      return member;
    };

    step('1 first start: terms, onboarding skipped, demo sign-in, the balance', async () => {
      rmSync(ARTEFACTS, { recursive: true, force: true });
      await llmScript([]);
      await textShown('the terms', '服务条款与免责声明');
      await snap('00-terms');
      await clickText('button', '一键滚到底');
      await until(
        'the terms read to the end',
        `return !document.querySelector('[data-testid=compliance-check]')?.classList.contains('is-disabled');`,
      );
      await click('[data-testid=compliance-check] input');
      await clickText('button', '我已阅读并同意 · 进入创作');
      await visible('[data-testid=demo-login]');
      await click('[data-testid=demo-login]');
      await textShown('the onboarding', '跳过引导');
      await clickText('button', '跳过引导');
      await until(
        'the home page',
        `return location.hash === '#/home' && !document.body.innerText.includes('跳过引导');`,
      );
      member = await signedMember(shell.standin, 'demo');
      const { balance } = await me().data<{ balance: number }>('GET', '/api/v1/credits/balance');
      startBalance = balance;
      await until(
        'the balance of the demo account',
        `return document.querySelector('[data-testid=balance-chip]')?.innerText.trim() === args[0];`.replace(
          'args[0]',
          JSON.stringify(balance.toLocaleString('en-US')),
        ),
      );
      await until(
        'the archive folder',
        `return !!JSON.parse(localStorage.getItem('quorix_archive_cfg') || '{}').root;`,
      );
      // Automatic archiving is the user's choice, made on the profile page's archive card.
      await inPage(`location.hash = '#/profile';`);
      await visible('[data-testid=archive-root]');
      expect(
        await inPage<string>(`return document.querySelector('[data-testid=archive-root]').innerText;`),
      ).toBe(root);
      await inPage(
        `[...document.querySelectorAll('[data-testid=archive-card] .el-checkbox')].find((c) => c.innerText.includes('自动归档')).click();`,
      );
      await until(
        'automatic archiving on',
        `return JSON.parse(localStorage.getItem('quorix_archive_cfg') || '{}').auto === true;`,
      );
    });

    step('2 novel studio: a new book, a GB18030 file imported, chapter 1 edited and archived', async () => {
      await inPage(`location.hash = '#/novel';`);
      await visible('[data-testid=new-book]');
      await click('[data-testid=new-book]');
      await fill('[data-testid=new-book-title]', '空白的书');
      await click('[data-testid=new-book-create]');
      await textShown('the new book', '已创建《空白的书》');

      await click('[data-testid=import-novel]');
      await clickText('[data-testid=novel-import-dialog] button', '选择文件');
      await visible('[data-testid=novel-import-files]');
      await inPage(
        `const bytes = Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0));
         const dt = new DataTransfer();
         dt.items.add(new File([bytes], '雨巷.txt', { type: 'text/plain' }));
         const input = document.querySelector('[data-testid=novel-import-files]');
         input.files = dt.files;
         input.dispatchEvent(new Event('change', { bubbles: true }));`,
        gb18030(NOVEL).toString('base64'),
      );
      await until(
        'the GB18030 file read',
        `return (document.querySelector('[data-testid=novel-import-encoding]')?.innerText || '').includes('GB18030');`,
      );
      await fill('[data-testid=novel-import-title]', BOOK_TITLE);
      await click('[data-testid=novel-import-run]');
      await until('the import', `return !document.querySelector('[data-testid=novel-import-dialog]');`);
      const book = await storedBook();
      expect(book.chapters.map((c) => c.title)).toEqual(['雨巷', '重逢', '离别']);
      bookId = book.id;

      await inPage(
        `const row = [...document.querySelectorAll('[data-testid=shelf-chapter]')].find((r) => r.textContent.includes('雨巷'));
         row.querySelector('.ns-ch').click();`,
      );
      await visible('[data-testid=chapter-content]');
      await inPage(
        `const t = document.querySelector('[data-testid=chapter-content]');
         t.value = t.value + args[0];
         t.dispatchEvent(new Event('input', { bubbles: true }));`,
        EDITED,
      );
      await visible('[data-testid=saved-at]');
      expect((await storedBook()).chapters[0]!.content.endsWith(EDITED)).toBe(true);

      const novels = join(root, '小说');
      let file = '';
      await shell.waitFor('chapter 1 in the archive folder', () => {
        if (!existsSync(novels)) return false;
        const folder = readdirSync(novels).find((f) => f.startsWith(`${BOOK_TITLE}_`));
        if (!folder) return false;
        file = join(novels, folder, '第01章_雨巷.md');
        return existsSync(file) && readFileSync(file, 'utf8').includes(EDITED);
      });
      expect(readFileSync(file, 'utf8').startsWith('# 第1章 雨巷\n\n雨巷第1幕')).toBe(true);
    });

    step('3 story bible: chapter 1 derived, the lead portrait generated, linked and locked', async () => {
      await inPage(`location.hash = '#/bible?book=' + args[0] + '&chapter=1';`, bookId);
      await visible('[data-testid=bible-derive]');
      await llmScript([{ match: '雨巷第1幕', content: BIBLE_REPLY }]);
      await click('[data-testid=bible-derive]');
      // The done line names the time only from a twentieth of a second on (a quiet machine may
      // derive faster).
      await textShown('the derivation', /勘定完成/);
      const card = `[data-testid="bible-card"][data-name="林默"]`;
      await visible(card);
      await click(`${card} [data-testid=bc-generate]`);
      await textShown('the portrait', '「林默」的定妆照已配好');
      await visible(`${card} [data-testid=bc-picture]`);
      const locked = await inPage<boolean>(
        `return document.querySelector(args[0] + ' [data-testid=bc-lock]').checked;`,
        card,
      );
      if (!locked) await click(`${card} [data-testid=bc-lock]`);
      const lead = await inPage<{ characterId?: string; locked?: boolean }>(
        `return JSON.parse(localStorage.getItem('quorix_bibles') || '{}')[args[0]].bible.characters[0];`,
        bookId,
      );
      expect(lead.characterId).toMatch(/^char-/);
      expect(lead.locked).toBe(true);
    });

    step('4 shot studio: chapter 1 split and fitted to the 2/3 s model', async () => {
      await llmScript([{ match: '雨巷第1幕', content: SPLIT_REPLY }]);
      // The service offers its 2/3 s model first: the split's 5 s shots are fitted to it.
      const res = await fetch(shell.standin.url + '/api/v1/standin/studio/options', {
        method: 'POST',
        headers: controlHeaders(shell.standin.controlSecret),
        body: JSON.stringify({ defaultModel: 'standin-fast' }),
      });
      expect(res.ok).toBe(true);
      await inPage(`location.hash = '#/shots?book=' + args[0] + '&chapter=1';`, bookId);
      await textShown('the fitted board', '已按当前型号能出的秒数整理镜头');
      await until(
        'the board fitted to 2 and 3 s clips',
        `return (document.querySelector('[data-testid=board-pager]')?.textContent || '').includes('共 6 镜');`,
      );
      const seconds = await inPage<string[]>(
        `return [...document.querySelectorAll('[data-testid=shot-seconds]')].map((e) => e.textContent.trim());`,
      );
      expect(new Set(seconds)).toEqual(new Set(['2 s', '3 s']));
    });

    let boardSeconds = 0;
    let jobId = '';
    step(
      '4b shot studio: priced, confirmed, rendered and followed to the end; restored after a reload',
      async () => {
        boardSeconds = boardDurations().reduce((a, b) => a + b, 0);
        // The fast model costs one credit a second.
        await until(
          'the board priced',
          `return (document.querySelector('[data-testid=bar-price]')?.innerText || '').trim() === args[0];`.replace(
            'args[0]',
            JSON.stringify(`${boardSeconds} 积分`),
          ),
        );
        await click('[data-testid=bar-generate]');
        await visible('[data-testid=ai-cost-dialog]');
        await snap('04b-cost-dialog');
        await click('[data-testid=acd-confirm]');
        await until(
          'the batch done',
          `return (document.querySelector('[data-testid=result-heading]')?.textContent || '').includes('出片了');`,
        );
        await until(
          'every shot rendered',
          `const rows = [...document.querySelectorAll('[data-testid=result-row]')];
         return rows.length === 6 && rows.every((r) => r.dataset.status === 'succeed');`,
        );
        const jobs = await me().data<{ list: { jobId: string; status: string }[] }>(
          'GET',
          '/api/v1/render/jobs?limit=5',
        );
        expect(jobs.list).toHaveLength(1);
        jobId = jobs.list[0]!.jobId;

        // The clips land in the archive's 视频 folder by themselves, and the episode bar takes them
        // from there: nothing to download.
        const videos = join(root, '视频');
        // One clip after the other, each written beside and then renamed: the wait ends when the
        // sixth has landed, when the program ends, or at the step's limit.
        const clips = await shell.waitFor('six clips in 视频', () => {
          const n = filesUnder(videos, '.mp4').length;
          if (n < 6) throw new Error(`${n} of 6 landed`);
          return n;
        });
        expect(clips).toBe(6);
        await click('[data-testid=episode-refresh]');
        await until(
          'the clips listed',
          `return (document.querySelector('[data-testid=episode-count]')?.textContent || '').includes('6/6 镜 · 6 段');`,
        );
        await until(
          'all on this computer',
          `return (document.querySelector('[data-testid=episode-cached]')?.textContent || '').includes('已缓存 6/6');`,
        );
        expect(
          await inPage<boolean>(`return document.querySelector('[data-testid=episode-download]').disabled;`),
        ).toBe(true);

        shell.standin.clearLog();
        await reload();
        await until(
          'the stored board',
          `return (document.querySelector('[data-testid=board-pager]')?.textContent || '').includes('共 6 镜');`,
        );
        await until(
          'the stored run',
          `const rows = [...document.querySelectorAll('[data-testid=result-row]')];
         return rows.length === 6 && rows.every((r) => r.dataset.status === 'succeed');`,
        );
        expect(modelCalls()).toBe(0);
        expect(
          shell.standin.requestLog().filter((e) => e.method === 'POST' && e.path === '/api/v1/render/jobs'),
        ).toHaveLength(0);
      },
    );

    let episode = '';
    step(
      '5 compose: one episode in 成片 with the mark, the length and the shots in board order',
      async () => {
        await until(
          'the compose button',
          `const b = document.querySelector('[data-testid=episode-compose]'); return !!b && !b.disabled;`,
        );
        await inPage(`window.__seenProgress = [];
          const bar = document.querySelector('[data-testid=episode-bar]');
          new MutationObserver(() => {
            const p = bar.querySelector('[data-testid=episode-progress]');
            if (p) window.__seenProgress.push(Number(p.value));
          }).observe(bar, { subtree: true, childList: true, attributes: true, characterData: true });`);
        await click('[data-testid=episode-compose]');
        await visible('[data-testid=episode-output]');
        expect((await inPage<number[]>(`return window.__seenProgress;`)).length).toBeGreaterThan(0);
        episode = join(root, '成片', `第1集_成片_${BOOK_TITLE}.mp4`);
        expect(existsSync(episode)).toBe(true);
        expect(readdirSync(join(root, '成片')).filter((f) => !f.endsWith('.mp4'))).toEqual([]);

        const probe = ffprobe(episode);
        const video = probe.streams.find((s) => s.codec_type === 'video')!;
        const audio = probe.streams.find((s) => s.codec_type === 'audio')!;
        expect([video.width, video.height, video.codec_name, audio.codec_name]).toEqual([
          1080,
          1920,
          'h264',
          'aac',
        ]);
        expect(Math.abs(Number(probe.format.duration) - boardSeconds)).toBeLessThan(0.1);

        // Each shot's clip carries its number's colour in a band at the top: sampled in the middle
        // of each shot, the colours follow the board.
        const board = boardDurations();
        let t = 0;
        for (const [i, d] of board.entries()) {
          const px = frameAt(episode, t + d / 2);
          expect(colourNear(pixel(px, 950, 300), bandColour(i + 1)), `shot ${i + 1} at ${t + d / 2} s`).toBe(
            true,
          );
          t += d;
        }
        // The AI-content mark: light text in the top-left corner, over the band.
        const first = frameAt(episode, 1);
        expect(lightPixels(first, 44, 40, 260, 50)).toBeGreaterThan(150);
        expect(lightPixels(first, 44, 140, 260, 50)).toBe(0);
      },
    );

    step('6 render jobs: the batch listed as done and handed to the editor', async () => {
      await inPage(`location.hash = '#/jobs';`);
      const group = `[data-group-key="${BOOK_TITLE}#1"]`;
      await visible(group);
      if (!(await inPage<boolean>(`return !!document.querySelector('[data-job-id="${jobId}"]');`)))
        await click(`${group} .job-group__toggle`);
      await until(
        'the batch done',
        `return document.querySelector('[data-job-id="${jobId}"] [data-testid=job-status]')?.innerText.trim() === '已完成';`,
      );
      await snap('06-render-jobs');
      // A hand-off that does not arrive says what the page showed instead.
      await inPage(RECORD_TOASTS);
      await clickText(`[data-job-id="${jobId}"] button`, '把这批 6 段按镜序接进剪辑');
      try {
        await until('the editor', `return location.hash.startsWith('#/edit');`);
      } catch {
        const seen = await inPage<unknown>(
          `return { hash: location.hash, toasts: [...window.__seenToasts] };`,
        );
        throw new Error(`the editor did not open: ${JSON.stringify(seen)}`);
      }
    });

    step('7 editor: diagnosed, trimmed, moved, saved, reopened after a reload and exported', async () => {
      const clipState = () =>
        inPage<{ id: string; asset: string; at: number; srcIn: number }[]>(
          `return [...document.querySelectorAll('[data-testid=edit-clip]')].map((e) => ({ id: e.dataset.clipId, asset: e.dataset.assetId, at: Number(e.dataset.at), srcIn: Number(e.dataset.srcIn) }));`,
        );
      // Every toast the page showed is recorded as it comes (a toast stays three seconds, which a
      // loaded machine's polls can miss); a reload starts a new record.
      const toastSeen = (text: string) => textShown(text, text);
      await toastSeen('已把 6 段按镜序接上时间轴');
      const handed = await clipState();
      expect(handed.map((c) => c.asset)).toEqual(Array.from({ length: 6 }, (_x, i) => `${jobId}:${i}`));

      // The first shot opens on half a second of black: the diagnosis finds it and cuts it.
      const first = handed[0]!;
      await inPage(
        `document.querySelector('[data-clip-id="' + args[0] + '"]').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0 })); window.dispatchEvent(new PointerEvent('pointerup'));`,
        first.id,
      );
      await click('[data-testid=diagnose]');
      await until(
        'the verdict',
        `return (document.querySelector('[data-testid=diagnosis-verdict]')?.innerText ?? '').includes('✂ 可裁');`,
      );
      await click('[data-testid=diagnosis-trim]');
      await toastSeen('可继续微调后导出');
      const cut = (await clipState()).find((c) => c.id === first.id)!.srcIn;
      expect(cut).toBeGreaterThan(0.45);

      // The last clip dragged to the front.
      let state = await clipState();
      const last = state[state.length - 1]!;
      const zoom = await inPage<number>(
        `return Number(document.querySelector('[data-testid=edit-timeline]').dataset.zoom);`,
      );
      await inPage(
        `const el = document.querySelector('[data-clip-id="' + args[0] + '"]');
         el.scrollIntoView({ block: 'center', inline: 'center' });
         const r = el.getBoundingClientRect();
         const x = r.left + Math.min(r.width / 2, 20), y = r.top + r.height / 2;
         const ev = (type, cx) => new PointerEvent(type, { bubbles: true, clientX: cx, clientY: y, button: 0, pointerId: 1, isPrimary: true });
         el.dispatchEvent(ev('pointerdown', x));
         window.dispatchEvent(ev('pointermove', x - 5));
         window.dispatchEvent(ev('pointermove', x + args[1]));
         window.dispatchEvent(ev('pointerup', x + args[1]));`,
        last.id,
        -last.at * zoom,
      );
      await toastSeen('已按新位置调整顺序');
      state = await clipState();
      expect(state[0]!.asset).toBe(last.asset);
      const total = boardSeconds - cut;

      const name = await inPage<string>(
        `return document.querySelector('[data-testid=head-title]').innerText.trim();`,
      );
      await click('[data-testid=project-save]');
      await toastSeen(`已保存工程：${name}`);
      const project = join(root, '剪辑', name, 'edit.json');
      expect(existsSync(project)).toBe(true);

      await reload();
      await until(
        'the editor again',
        `return !!document.querySelector('[data-testid=edit-view]') && document.querySelectorAll('[data-testid=edit-clip]').length > 0;`,
      );
      await click('[data-testid=project-list-open]');
      await until(
        'the project list',
        `return !!document.querySelector('[data-project="' + args[0] + '"]');`.replace(
          'args[0]',
          JSON.stringify(name),
        ),
      );
      await inPage(
        `document.querySelector('[data-project="' + args[0] + '"] [data-testid=project-open]').click();`,
        name,
      );
      await toastSeen(`已打开工程：${name}`);
      expect((await clipState()).map((x) => [x.id, x.at, x.srcIn])).toEqual(
        state.map((x) => [x.id, x.at, x.srcIn]),
      );

      await inPage(
        `window.__seen = []; window.__watch = setInterval(() => { const m = document.querySelector('[data-testid=export-progress]'); if (m) window.__seen.push(m.innerText); }, 50);`,
      );
      await click('[data-testid=export]');
      await toastSeen('导出完成：');
      const seen = await inPage<string[]>(`clearInterval(window.__watch); return window.__seen;`);
      expect(Math.max(...seen.map((t) => Number(/([\d.]+)%/.exec(t)?.[1] ?? 0)))).toBeGreaterThan(0);
      const output = await inPage<string>(
        `return document.querySelector('[data-testid=export-path]').innerText;`,
      );
      expect(output.startsWith(join(root, '剪辑') + '/')).toBe(true);
      expect(Math.abs(Number(ffprobe(output).format.duration) - total)).toBeLessThan(0.1);
    });

    step('8 library, works and credits: the character, and the balance after the charges', async () => {
      await inPage(`location.hash = '#/library';`);
      await until(
        'the character in the library',
        `return [...document.querySelectorAll('[data-testid=library-row], [data-testid=library-card]')].some((e) => e.innerText.includes('林默'));`,
      );
      await snap('08a-library');

      await inPage(`location.hash = '#/works';`);
      await until(
        'the works listed',
        `return document.querySelectorAll('[data-testid=work-row]').length > 0;`,
      );
      await snap('08b-works');

      const { balance } = await me().data<{ balance: number }>('GET', '/api/v1/credits/balance');
      const txs = await me().data<{ list: { amount: number }[] }>(
        'GET',
        '/api/v1/credits/transactions?size=100',
      );
      expect(balance).toBe(startBalance + txs.list.reduce((n, t) => n + t.amount, 0));
      // The batch at one credit a second is among the charges.
      expect(balance).toBeLessThanOrEqual(startBalance - boardSeconds);
      await inPage(`location.hash = '#/credits';`);
      await until(
        'the balance after the charges',
        `return document.querySelector('[data-testid=credits-balance]')?.innerText.trim() === args[0];`.replace(
          'args[0]',
          JSON.stringify(balance.toLocaleString('en-US')),
        ),
      );
      expect(
        await inPage<string>(`return document.querySelector('[data-testid=balance-chip]').innerText.trim();`),
      ).toBe(balance.toLocaleString('en-US'));
    });

    // ---- faults along the road, on chapter 2 of the same book ----------------------------------

    const txCount = async (type: string) =>
      (
        await me().data<{ list: { type: string }[] }>('GET', '/api/v1/credits/transactions?size=100')
      ).list.filter((t) => t.type === type).length;
    const jobPosts = () =>
      shell.standin.requestLog().filter((e) => e.method === 'POST' && e.path === '/api/v1/render/jobs')
        .length;
    const composeDisabled = () =>
      inPage<boolean>(`return document.querySelector('[data-testid=episode-compose]').disabled;`);

    step('9 fault: the service drops while a batch renders, and a shot fails', async () => {
      await llmScript([{ match: '重逢第1幕', content: FAULT_REPLY }]);
      await inPage(`location.hash = '#/shots?book=' + args[0] + '&chapter=2';`, bookId);
      await until(
        'the split board of chapter 2',
        `return (document.querySelector('[data-testid=board-pager]')?.textContent || '').includes('共 2 镜');`,
      );
      const consumed = await txCount('consume');
      const refunded = await txCount('refund');
      shell.standin.clearLog();
      await click('[data-testid=bar-generate]');
      await click('[data-testid=acd-confirm]');
      // Following reads the job every few seconds: the next two reads find no service.
      await control().addFault({ method: 'GET', path: '/api/v1/render/jobs/*', drop: true, times: 2 });
      await until(
        'the batch settled',
        `const rows = [...document.querySelectorAll('[data-testid=result-row]')];
         return rows.length === 2 && rows.every((r) => r.dataset.status === 'succeed' || r.dataset.status === 'failed');`,
      );
      // Two reads found no service, and following went on after them.
      const reads = shell.standin
        .requestLog()
        .filter((e) => e.method === 'GET' && e.path.startsWith('/api/v1/render/jobs/'));
      expect(reads.filter((e) => e.status === 0)).toHaveLength(2);
      expect(reads[reads.length - 1]!.status).toBe(200);
      expect(jobPosts()).toBe(1);
      // Each shot charged once, the failed one given back.
      expect((await txCount('consume')) - consumed).toBe(2);
      expect((await txCount('refund')) - refunded).toBe(1);
      expect(
        await inPage<string[]>(
          `return [...document.querySelectorAll('[data-testid=result-row]')].map((r) => r.dataset.status);`,
        ),
      ).toEqual(['succeed', 'failed']);
      await visible('[data-testid=row-reshoot]');
      await click('[data-testid=episode-refresh]');
      await inPage(`await new Promise((r) => setTimeout(r, 500));`);
      expect(await composeDisabled()).toBe(true);
      await snap('09-failed-shot');

      // The prompt mended, the shot rendered again: then the chapter can be composed.
      await inPage(
        `const t = document.querySelector('[data-testid=shot-card-2] [data-testid=shot-prompt]');
         t.value = args[0];
         t.dispatchEvent(new Event('input', { bubbles: true }));`,
        '重逢镜2：雨停了，巷口的灯笼一盏盏亮起',
      );
      await click('[data-testid=row-reshoot]');
      await click('[data-testid=acd-confirm]');
      await until(
        'the shot rendered',
        `return document.querySelector('[data-testid=shot-card-2] [data-testid=shot-run]')?.innerText.includes('已出片');`,
      );
      await click('[data-testid=episode-refresh]');
      await until(
        'the clips listed',
        `return (document.querySelector('[data-testid=episode-count]')?.textContent || '').includes('2/2 镜');`,
      );
      // Its clip is saved into 视频 by itself, and the bar takes it from there.
      await until(
        'compose enabled',
        `return !document.querySelector('[data-testid=episode-compose]').disabled;`,
      );
    });

    step(
      '10 fault: an archive folder that became read-only refuses the episode and leaves nothing',
      async () => {
        const episodes = join(root, '成片');
        const before = readdirSync(episodes).sort();
        lockArchive(root, true);
        try {
          await click('[data-testid=episode-compose]');
          // The toast is looked for among those recorded: a slow look can miss its few seconds.
          await textShown('the failure', /^合成没成功/m);
          await snap('10-read-only-archive');
        } finally {
          lockArchive(root, false);
        }
        expect(readdirSync(episodes).sort()).toEqual(before);
        expect(existsSync(join(episodes, `第2集_成片_${BOOK_TITLE}.mp4`))).toBe(false);
        expect(await inPage<boolean>(`return !document.querySelector('[data-testid=episode-output]');`)).toBe(
          true,
        );
      },
      180_000,
      ARCHIVE_LOCK
        ? ''
        : 'folders cannot be made read-only here (root on a file system without immutable files)',
    );
  },
);
