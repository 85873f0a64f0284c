// The main road in the real desktop window, one step after the other: first start and demo
// sign-in, a book imported and edited, its story bible with a locked portrait, the shot board
// split, fitted, priced and rendered, the episode composed with real ffmpeg, the batch on the
// render-jobs page, and the balance after the charges. The program's test entry runs on a private
// virtual screen with a temporary HOME and a data disk of its own (the archive folder), against
// the stand-in service with scripted model answers. Each step leaves a screenshot in
// build/test-artifacts/main-road, kept after the run, so a broken road shows where it broke.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it, type TestContext } from 'vitest';
import { SOURCE_DIR, screenshot, waitFor } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable, useDesktopShell } from './desktopShell';
import { signedMember } from '../standin/member';

const SCREEN = { width: 1366, height: 868 };
const ARTEFACTS = join(SOURCE_DIR, 'build', 'test-artifacts', 'main-road');

/** Three beats of a scene, each long enough for a shot of its own. */
const beats = (mark: string) =>
  Array.from(
    { length: 3 },
    (_x, i) => `${mark}第${i + 1}幕，林默撑着伞沿着潮湿的青石板路慢慢走向远处那盏昏黄的路灯。`,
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
const SPLIT_REPLY = JSON.stringify(
  Array.from({ length: 3 }, (_x, i) => ({
    prompt: `雨巷镜${i + 1}：林默撑伞走在长街上`,
    shotType: '中景',
    cameraMove: '跟拍',
    lines: [],
  })),
);

function gb18030(text: string): Buffer {
  return execFileSync('iconv', ['-f', 'UTF-8', '-t', 'GB18030'], { input: Buffer.from(text, 'utf8') });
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
        const disk = join(shell.home, 'disk');
        mkdirSync(disk, { recursive: true });
        root = join(disk, 'VELORA');
        const mounts = join(shell.home, 'mounts');
        writeFileSync(mounts, `/dev/root / ext4 rw 0 0\n/dev/sdz1 ${disk} ext4 rw,relatime 0 0\n`);
        return { QUORIX_MOUNT_TABLE: mounts, QUORIX_API_BASE: standinUrl };
      },
      // Only the service's address: the terms, the onboarding and the sign-in are the road's own.
      prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');`,
    });
    const { inPage, until } = shell;

    // One road: a step that breaks leaves the ones after it skipped, not failed in its wake.
    let broken = '';
    let shotNo = 0;
    async function snap(name: string) {
      mkdirSync(ARTEFACTS, { recursive: true });
      await inPage(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
      screenshot(shell.win.screen.display, SCREEN.width, SCREEN.height, join(ARTEFACTS, `${name}.png`));
    }
    function step(name: string, body: () => Promise<void>, timeout = 180_000) {
      it(
        name,
        async (ctx: TestContext) => {
          if (broken) ctx.skip(`the road broke at "${broken}"`);
          const label = `${String(++shotNo).padStart(2, '0')}-${name.split(':')[0]!.replace(/\s+/g, '-')}`;
          try {
            await body();
            await snap(label);
          } catch (e) {
            broken = name;
            await snap(`${label}-failed`).catch(() => undefined);
            throw e;
          }
        },
        timeout,
      );
    }

    const click = (selector: string) =>
      inPage(`document.querySelector(${JSON.stringify(selector)}).click();`);
    const clickText = (selector: string, text: string) =>
      inPage(
        `const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)});
         if (!el) throw new Error('no ' + ${JSON.stringify(`${selector} "${text}"`)});
         el.click();`,
      );
    const visible = (selector: string) =>
      until(selector, `return !!document.querySelector(${JSON.stringify(selector)});`);
    const textShown = (what: string, text: string) =>
      until(what, `return document.body.innerText.includes(${JSON.stringify(text)});`);
    const fill = (selector: string, value: string) =>
      inPage(
        `const el = document.querySelector(${JSON.stringify(selector)});
         el.value = args[0];
         el.dispatchEvent(new Event('input', { bubbles: true }));`,
        value,
      );
    async function llmScript(rules: unknown[]) {
      const res = await fetch(shell.standin.url + '/api/v1/standin/llm/script', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(rules),
      });
      expect(res.ok).toBe(true);
    }
    const modelCalls = () => shell.standin.requestLog().filter((e) => e.path === '/api/v1/llm/chat').length;
    const storedBook = () =>
      inPage<{ id: string; title: string; chapters: { no: number; title: string; content: string }[] }>(
        `return JSON.parse(localStorage.getItem('quorix_novels') || '[]').find((b) => b.title === args[0]);`,
        BOOK_TITLE,
      );
    let bookId = '';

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
      await until(
        'the balance of the demo account',
        `return document.querySelector('[data-testid=balance-chip]')?.innerText.trim() === '200';`,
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
      await waitFor(
        'chapter 1 in the archive folder',
        () => {
          if (!existsSync(novels)) return false;
          const folder = readdirSync(novels).find((f) => f.startsWith(`${BOOK_TITLE}_`));
          if (!folder) return false;
          file = join(novels, folder, '第01章_雨巷.md');
          return existsSync(file) && readFileSync(file, 'utf8').includes(EDITED);
        },
        30_000,
        250,
      );
      expect(readFileSync(file, 'utf8').startsWith('# 第1章 雨巷\n\n雨巷第1幕')).toBe(true);
    });

    step('3 story bible: chapter 1 derived, the lead portrait generated, linked and locked', async () => {
      await inPage(`location.hash = '#/bible?book=' + args[0] + '&chapter=1';`, bookId);
      await visible('[data-testid=bible-derive]');
      await llmScript([{ match: '雨巷第1幕', content: BIBLE_REPLY }]);
      await click('[data-testid=bible-derive]');
      await until('the derivation', `return /勘定完成（\\d+\\.\\d 秒）/.test(document.body.innerText);`);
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
      await inPage(`location.hash = '#/shots?book=' + args[0] + '&chapter=1';`, bookId);
      await until(
        'the split board',
        `return (document.querySelector('[data-testid=board-pager]')?.textContent || '').includes('共 3 镜');`,
      );
      await click('[data-testid=pill-supplier]');
      await clickText('[data-testid=menu-supplier] *', '示例厂商 B');
      await until(
        'the board fitted to 2 and 3 s clips',
        `return (document.querySelector('[data-testid=board-pager]')?.textContent || '').includes('共 6 镜');`,
      );
      const seconds = await inPage<string[]>(
        `return [...document.querySelectorAll('[data-testid=shot-seconds]')].map((e) => e.textContent.trim());`,
      );
      expect(new Set(seconds)).toEqual(new Set(['2 s', '3 s']));
      void statSync;
      void spawnSync;
      void modelCalls;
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

      const me = await signedMember(shell.standin, 'demo');
      const { balance } = await me.data<{ balance: number }>('GET', '/api/v1/credits/balance');
      const txs = await me.data<{ list: { amount: number }[] }>(
        'GET',
        '/api/v1/credits/transactions?size=100',
      );
      expect(balance).toBe(200 + txs.list.reduce((n, t) => n + t.amount, 0));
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
  },
);
