// The road a new user walks in the real desktop window, with no model reply scripted: every
// answer of the model is the stand-in's own example, built from the chapter that was sent. Demo
// sign-in, a book imported, its story bible derived (characters from the chapter's speakers and
// names, scenes from its places) with a portrait, the chapter split into shots from its
// sentences, rendered and composed into an episode with real ffmpeg, which 作品库 then lists
// beside the shot clips. Each step leaves a screenshot in build/test-artifacts/new-user-road; a
// step after a broken one is skipped.
import { existsSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect } from 'vitest';
import { SOURCE_DIR } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable, fakeDataDisk, useDesktopShell, useRoad } from './desktopShell';

const SCREEN = { width: 1366, height: 868 };
const ARTEFACTS = join(SOURCE_DIR, 'build', 'test-artifacts', 'new-user-road');

const BOOK_TITLE = '茶馆夜话';
const NOVEL = [
  '第一章 雨夜',
  '雨夜，林默撑着伞走进老街，巷口的灯笼被风吹得直晃，青石板上积满了水。',
  '老周守在茶馆门口，看见他便喊：「这么大的雨，你怎么来了？」',
  '林默收起伞，答道：「我是来找阿青的，她欠我一个解释。」',
  '茶馆里灯火昏黄，阿青从楼梯上走下来，手里端着一盏热茶，她低声道：「你终于来了。」',
  '',
  '第二章 天明',
  '天亮的时候，雨停了，林默独自走出老街。',
].join('\n');

describe.skipIf(!desktopShellAvailable(['ffprobe']))(
  'the road of a new user, no model reply scripted',
  { timeout: 240_000 },
  () => {
    let root = '';
    const shell = useDesktopShell({
      name: 'quorix-new-user-road',
      screen: SCREEN,
      env: (standinUrl) => {
        const fake = fakeDataDisk(shell.home);
        root = fake.root;
        return { QUORIX_MOUNT_TABLE: fake.mounts, QUORIX_API_BASE: standinUrl };
      },
      prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');`,
    });
    const { inPage, until } = shell;

    const { step, click, clickText, visible, textShown, textOf } = useRoad(shell, {
      artefacts: ARTEFACTS,
      screen: SCREEN,
      timeout: 180_000,
    });
    const modelCalls = () => shell.standin.requestLog().filter((e) => e.path === '/api/v1/llm/chat');
    let bookId = '';

    step('01 first start: terms, demo sign-in, the archive folder on the data disk', async () => {
      rmSync(ARTEFACTS, { recursive: true, force: true });
      await textShown('the terms', '服务条款与免责声明');
      await clickText('button', '一键滚到底');
      await until(
        'the terms read to the end',
        `return !document.querySelector('[data-testid=compliance-check]')?.classList.contains('is-disabled');`,
      );
      await click('[data-testid=compliance-check] input');
      await clickText('button', '我已阅读并同意 · 进入创作');
      await click('[data-testid=demo-login]');
      await clickText('button', '跳过引导');
      await until('the home page', `return location.hash === '#/home';`);
      await textShown('where the archive folder was made', `本地创作档案的文件夹已建在：${root}`);
    });

    step('02 novel studio: the book imported', async () => {
      await inPage(`location.hash = '#/novel';`);
      await click('[data-testid=import-novel]');
      await clickText('[data-testid=novel-import-dialog] button', '选择文件');
      await visible('[data-testid=novel-import-files]');
      await inPage(
        `const dt = new DataTransfer();
         dt.items.add(new File([args[0]], '茶馆夜话.txt', { type: 'text/plain' }));
         const input = document.querySelector('[data-testid=novel-import-files]');
         input.files = dt.files;
         input.dispatchEvent(new Event('change', { bubbles: true }));`,
        NOVEL,
      );
      await until(
        'the file read',
        `return (document.querySelector('[data-testid=novel-import-encoding]')?.innerText || '').includes('UTF-8');`,
      );
      await inPage(
        `const el = document.querySelector('[data-testid=novel-import-title]');
         el.value = args[0];
         el.dispatchEvent(new Event('input', { bubbles: true }));`,
        BOOK_TITLE,
      );
      await click('[data-testid=novel-import-run]');
      await until('the import', `return !document.querySelector('[data-testid=novel-import-dialog]');`);
      const book = await inPage<{ id: string; chapters: { title: string }[] }>(
        `return JSON.parse(localStorage.getItem('quorix_novels') || '[]').find((b) => b.title === args[0]);`,
        BOOK_TITLE,
      );
      expect(book.chapters.map((c) => c.title)).toEqual(['雨夜', '天明']);
      bookId = book.id;
    });

    step('03 story bible: derived from the chapter, the lead portrait generated', async () => {
      await inPage(`location.hash = '#/bible?book=' + args[0] + '&chapter=1';`, bookId);
      await click('[data-testid=bible-derive]');
      await textShown('the derivation', /勘定完成/);
      expect(await inPage<string>(`return document.body.innerText;`)).not.toContain('没给出可用的剧情设定');
      const names = await inPage<string[]>(
        `return [...document.querySelectorAll('[data-testid=bible-card]')].map((c) => c.dataset.name);`,
      );
      expect(names).toEqual(expect.arrayContaining(['林默', '阿青', '老周']));
      const bible = await inPage<{ scenes: { name: string }[] }>(
        `return JSON.parse(localStorage.getItem('quorix_bibles') || '{}')[args[0]].bible;`,
        bookId,
      );
      expect(bible.scenes.map((s) => s.name)).toContain('茶馆');
      const card = `[data-testid="bible-card"][data-name="林默"]`;
      await click(`${card} [data-testid=bc-generate]`);
      await textShown('the portrait', '「林默」的定妆照已配好');
      await visible(`${card} [data-testid=bc-picture]`);
    });

    let shots = 0;
    step('04 shot studio: the chapter split by the model into shots from its sentences', async () => {
      const before = modelCalls().length;
      await inPage(`location.hash = '#/shots?book=' + args[0] + '&chapter=1';`, bookId);
      await until(
        'the board',
        `return /共 \\d+ 镜/.test(document.querySelector('[data-testid=board-pager]')?.textContent || '');`,
      );
      expect(modelCalls().length).toBeGreaterThan(before);
      const page = await inPage<string>(`return document.body.innerText;`);
      expect(page).not.toContain('AI 没连通');
      shots = Number(/共 (\d+) 镜/.exec(await textOf('[data-testid=board-pager]'))![1]);
      expect(shots).toBeGreaterThan(1);
    });

    step('05 render: priced, confirmed and rendered', async () => {
      await until(
        'the board priced',
        `return /\\d+ 积分/.test(document.querySelector('[data-testid=bar-price]')?.innerText || '');`,
      );
      await click('[data-testid=bar-generate]');
      await visible('[data-testid=ai-cost-dialog]');
      await click('[data-testid=acd-confirm]');
      await until(
        'every shot rendered',
        `const rows = [...document.querySelectorAll('[data-testid=result-row]')];
         return rows.length === ${shots} && rows.every((r) => r.dataset.status === 'succeed');`,
      );
    });

    step('06 compose: the clips cached, the episode in 成片', async () => {
      // The clips land in the archive's 视频 folder by themselves; the bar lists them as on this computer.
      await shell.waitFor(
        'the clips in 视频',
        () =>
          existsSync(join(root, '视频')) &&
          (readdirSync(join(root, '视频'), { recursive: true }) as string[]).filter((f) => f.endsWith('.mp4'))
            .length === shots,
      );
      await click('[data-testid=episode-refresh]');
      await until(
        'the clips listed',
        `return (document.querySelector('[data-testid=episode-count]')?.textContent || '').includes('${shots}/${shots} 镜');`,
      );
      await until(
        'all on this computer',
        `return (document.querySelector('[data-testid=episode-cached]')?.textContent || '').includes('已缓存 ${shots}/${shots}');`,
      );
      await until(
        'the compose button',
        `const b = document.querySelector('[data-testid=episode-compose]'); return !!b && !b.disabled;`,
      );
      await click('[data-testid=episode-compose]');
      await visible('[data-testid=episode-output]');
      const episode = join(root, '成片', `第1集_成片_${BOOK_TITLE}.mp4`);
      expect(existsSync(episode)).toBe(true);
    });

    step('07 works: the episode listed in 作品库 beside the shot clips', async () => {
      await click('.sidebar-item[data-path="/works"]');
      await until('the works page', `return location.hash === '#/works';`);
      // The composed episode is a file of this computer, listed under its book and chapter as 成片.
      await until(
        'the episode row',
        `return !!document.querySelector('[data-testid=work-row][data-kind=episode]');`,
      );
      expect(await textOf('[data-testid=work-row][data-kind=episode] [data-testid=work-kind]')).toBe(
        `成片 · 成片/第1集_成片_${BOOK_TITLE}.mp4`,
      );
      expect(await textOf('[data-testid=work-row][data-kind=episode] [data-testid=work-name]')).toBe(
        `第1集 · ${BOOK_TITLE}`,
      );
      await textShown('the book in the tree', `《${BOOK_TITLE}》`);
    });

    let exported = '';
    step('08 render jobs and the editor: the chapter handed over and exported into 剪辑', async () => {
      await click('.sidebar-item[data-path="/jobs"]');
      const group = `[data-group-key="${BOOK_TITLE}#1"]`;
      await visible(group);
      await clickText(`${group} button`, `把这一章 ${shots} 段按镜序接进剪辑`);
      await until('the editor', `return location.hash.startsWith('#/edit');`);
      await until(
        'the clips on the timeline',
        `return document.querySelectorAll('[data-testid=edit-clip]').length === ${shots};`,
      );
      await click('[data-testid=export]');
      await until('the export', `return !!document.querySelector('[data-testid=export-path]')?.innerText;`);
      exported = await textOf('[data-testid=export-path]');
      expect(exported.startsWith(join(root, '剪辑') + '/')).toBe(true);
      expect(existsSync(exported)).toBe(true);
    });

    step('09 works: the edit export listed in 作品库 under its book and chapter', async () => {
      // The edit was exported, not saved as a project: leaving asks first, and the user leaves.
      await click('.sidebar-item[data-path="/works"]');
      await until(
        'the works page, past the unsaved-edit question',
        `if (location.hash === '#/works') return true;
         document.querySelector('.el-message-box .el-button--primary')?.click();
         return false;`,
      );
      await until(
        'the edit row',
        `return !!document.querySelector('[data-testid=work-row][data-kind=edit]');`,
      );
      const row = '[data-testid=work-row][data-kind=edit]';
      expect(await textOf(`${row} [data-testid=work-kind]`)).toBe(
        `剪辑成片 · 剪辑/${exported.split('/').pop()}`,
      );
      expect(await textOf(row)).toContain(`《${BOOK_TITLE}》 第 1 章`);
    });
  },
);
