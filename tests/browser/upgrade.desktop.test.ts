// An upgrade in the real desktop window: the home the build of commit 476b73d left after a short
// real use (tests/fixtures/home-476b73d, remade by its make.mjs) is laid out in a temporary HOME,
// its paths and its local service's address rewritten to this run's (tests/kits/upgradeHome.ts),
// the stand-in service started on that home's service folder as ./run.sh starts it, and the
// current program's test entry started on it for the first time. Each thing the earlier build
// stored is found kept: the archive folder picked in the folder dialog (and the one prepared on
// the data disk), the base the page stored, the server key the page pinned, the works, the board
// of chapter 1, the edit project, the episode and the edit export, and the case library. A change
// of any stored shape that no longer reads the earlier one fails here.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { IDENTIFIER } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable, useDesktopShell } from './desktopShell';
import { UPGRADE_FIXTURE, layOutUpgradeHome, type UpgradeMade } from '../kits/upgradeHome';

const SCREEN = { width: 1366, height: 868 };

describe.skipIf(!desktopShellAvailable())(
  'the first start after an upgrade from 476b73d',
  { timeout: 180_000 },
  () => {
    let made: UpgradeMade | undefined;
    const shell = useDesktopShell({
      name: 'quorix-upgrade',
      screen: SCREEN,
      standinState: 'service',
      layout: (home, base) => {
        made = layOutUpgradeHome(home, base);
      },
      // The data disk of that home, named by its mount table; no base of the run: the stored one
      // is the base in force.
      env: () => ({ QUORIX_MOUNT_TABLE: join(shell.home, 'mounts') }),
      // The shell asks about the local base it takes from the page at this first start: the user
      // trusts it.
      trustAtStart: 'trust',
    });
    const { inPage, until } = shell;
    const the = () => {
      if (!made) throw new Error('the fixture was not laid out');
      return made;
    };
    const serverKey = () =>
      (
        JSON.parse(readFileSync(join(shell.home, 'service', 'server-key.json'), 'utf8')) as {
          privateKey: string;
        }
      ).privateKey;
    const keyBefore = () =>
      (
        JSON.parse(readFileSync(join(UPGRADE_FIXTURE, 'home', 'service', 'server-key.json'), 'utf8')) as {
          privateKey: string;
        }
      ).privateKey;

    // The earlier local service kept its sessions in memory only: the session the page stored is
    // unknown to the service, the page says so and the demo account signs in again (once, for
    // every test that needs it).
    let signing: Promise<void> | undefined;
    const signedIn = () => (signing ??= signInAgain());
    async function signInAgain() {
      await until(
        'the sign-in asked for again',
        `const again = [...document.querySelectorAll('.el-message-box button')].find((b) => b.textContent.trim() === '去登录');
       if (again) again.click();
       return !!document.querySelector('[data-testid=demo-login]');`,
      );
      await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
      await until(
        'the home page',
        `const skip = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '跳过引导');
       if (skip) skip.click();
       return location.hash === '#/home' && !skip && !document.querySelector('.el-message-box');`,
      );
    }

    it('keeps the archive folder picked in the folder dialog, and answers both folders of the record', async () => {
      const { picked, prepared } = the();
      await until('the page', `return document.readyState === 'complete';`);
      // The page's own start asked for the stored folder: it is still the archive folder.
      await until(
        'the archive setting read at the start',
        `return JSON.parse(localStorage.getItem('quorix_archive_cfg') || '{}').root === ${JSON.stringify(picked)};`,
      );
      for (const root of [picked, prepared]) {
        const answer = await inPage<{ root?: string; error?: string }>(
          `try { return { root: await window.__QUORIX__.invoke('ensure_archive_root', { current: args[0] }) }; }
         catch (e) { return { error: String(e && e.message || e) }; }`,
          root,
        );
        expect(answer, `ensure_archive_root for ${root}`).toEqual({ root });
      }
      await signedIn();
      await inPage(`location.hash = '#/profile';`);
      await until(
        'the archive card naming the folder',
        `return document.querySelector('[data-testid=archive-root]')?.innerText.trim() === ${JSON.stringify(picked)};`,
      );
      const toasts = await inPage<string[]>(`return [...(window.__seenToasts || [])];`);
      expect(toasts.filter((t) => t.includes('归档目录不可用'))).toEqual([]);
    });

    it('reaches the service on the base the page stored, with the server key it pinned', async () => {
      const { base } = the();
      await signedIn();
      expect(serverKey()).toBe(keyBefore());
      // The shell takes the base the earlier page stored, and hands it to the page.
      await until(
        'the shell naming the stored base',
        `const b = window.__QUORIX__.apiBase;
         return b.base === ${JSON.stringify(base)} && b.source === 'pageStored';`,
      );
      const kept = join(shell.home, '.local', 'state', IDENTIFIER, 'api_base.json');
      expect(JSON.parse(readFileSync(kept, 'utf8'))).toEqual({ base, trusted: true });
      await inPage(`location.hash = '#/settings';`);
      await until(
        'the settings page naming the base',
        `return document.querySelector('[data-testid=api-base]')?.value === ${JSON.stringify(base)};`,
      );
      // The page kept its pin of that base, and the signed calls of the sign-in went through it:
      // the service still has the key the page pinned.
      const pin = await inPage<{ pub?: string } | undefined>(
        `return JSON.parse(localStorage.getItem('quorix_sign_pin_v2') || '{}')[args[0]];`,
        base,
      );
      expect(pin?.pub).toBeTruthy();
      expect(shell.standin.requestLog().some((e) => e.signed && e.status === 200)).toBe(true);
    });

    it('lists the works saved in the workspace on the home page', async () => {
      await signedIn();
      await inPage(`location.hash = '#/home';`);
      await until(
        'the works',
        `const names = [...document.querySelectorAll('.hm-work b')].map((b) => b.innerText.trim());
       return ${JSON.stringify(the().works)}.every((t) => names.includes(t));`,
      );
    });

    it('shows the board of chapter 1 in the shot studio, from its file, with no new split', async () => {
      const { bookId, picked } = the();
      const board = JSON.parse(readFileSync(join(picked, '.boards', `${bookId}__1.json`), 'utf8')) as {
        shots: unknown[];
      };
      await signedIn();
      shell.standin.clearLog();
      await inPage(`location.hash = '#/shots?book=' + args[0] + '&chapter=1';`, bookId);
      await until(
        'the stored board',
        `return (document.querySelector('[data-testid=board-pager]')?.textContent || '').includes('共 ${board.shots.length} 镜');`,
      );
      expect(shell.standin.requestLog().filter((e) => e.path === '/api/v1/llm/chat')).toEqual([]);
    });

    it('lists the edit project saved in 剪辑', async () => {
      const { project } = the();
      await signedIn();
      await inPage(`location.hash = '#/edit';`);
      await until(
        'the project list',
        `const open = document.querySelector('[data-testid=project-list-open]');
       if (open && !document.querySelector('.pl-item')) open.click();
       return !!document.querySelector('[data-project="' + ${JSON.stringify(project)} + '"]');`,
      );
    });

    it('lists the episode of 成片 and the edit export of 剪辑 on the works page', async () => {
      await signedIn();
      await inPage(`location.hash = '#/works';`);
      for (const kind of ['episode', 'edit'])
        await until(
          `the ${kind} listed`,
          `return !!document.querySelector('[data-testid=work-row][data-kind=${kind}]');`,
        );
      expect(
        await inPage<string>(
          `return document.querySelector('[data-testid=work-row][data-kind=episode] [data-testid=work-name]').innerText;`,
        ),
      ).toContain('雨巷');
    });

    // The page reads the file of 案例库 first and its own copy after it (the file itself is read in
    // upgrade.cross.test.ts): either way nothing is fetched again.
    it('shows the case library the earlier build fetched as kept on this computer', async () => {
      await signedIn();
      await inPage(`location.hash = '#/cases';`);
      await until(
        'the library from its file',
        `return (document.querySelector('[data-testid=cases-view]')?.innerText || '').includes('已同步到本地');`,
      );
    });
  },
);
