// An upgrade from the build of commit 476b73d in the real desktop window: what that build left
// after a short real use (tests/fixtures/home-476b73d, remade by its make.mjs: a home, and the
// build folder its ./run.sh kept the local service's server key and clips in) is laid out for
// this run (tests/kits/upgradeHome.ts), the local service started as ./run.sh starts it (its own
// start_local_service, which moves build/local-service into the state folder), and the current
// program's test entry started on that home for the first time, without a base of the run. That
// build's service kept no port and no accounts: the base its page stored (taken over by the
// shell at this start, asked about and trusted) leads nowhere now, as it would for its user (the
// stored address is moved to a port nothing listens on here), the gate says so, and the user
// gives the address the service has now; the session the page stored is unknown and the demo
// account signs in again. Each thing the earlier build stored is then found kept: the archive
// folder picked in the folder dialog (and the one prepared on the data disk), the server key the
// page pinned, the works, the board of chapter 1, the edit project (exported again from the
// media cache, its clip's address leading nowhere), the episode and the edit export, and the case
// library. A change of any stored shape that no longer reads the earlier one fails here.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { freePort } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable } from './desktopShell';
import { durationOf, useUpgradedShell } from './upgradeShell';
import { UPGRADE_FIXTURE, layOutUpgradeHome } from '../kits/upgradeHome';
import { standinControl } from '../standin/control';

describe.skipIf(!desktopShellAvailable(['ffmpeg', 'ffprobe']))(
  'the first start after an upgrade from 476b73d',
  { timeout: 180_000 },
  () => {
    // The address the page stored is moved to a port nothing listens on.
    const { shell, the, stateFolder, movedLine, openProject, exportShown } = useUpgradedShell(
      'quorix-upgrade',
      async (home, build) => layOutUpgradeHome(home, `http://127.0.0.1:${await freePort()}`, build),
    );
    const { inPage, until } = shell;
    const serverKey = (file: string) =>
      (JSON.parse(readFileSync(file, 'utf8')) as { privateKey: string }).privateKey;
    const fixtureKey = () => serverKey(join(UPGRADE_FIXTURE, 'build', 'local-service', 'server-key.json'));

    // The address the page stored leads nowhere: the gate covers the page, and the user gives the
    // service's address there (the question for it answered 信任), once for every test.
    let reaching: Promise<void> | undefined;
    const reached = () => (reaching ??= reachAgain());
    async function reachAgain() {
      const { service } = the();
      await until(
        'the gate, its address form open',
        `const gate = document.querySelector('[data-testid=connectivity-gate]');
         if (!gate) return false;
         if (document.querySelector('#gate-base-input')) return true;
         [...gate.querySelectorAll('button')].find((b) => b.textContent.trim() === '连不上？检查云端地址')?.click();
         return false;`,
      );
      await inPage(
        `const input = document.querySelector('#gate-base-input');
         input.value = args[0];
         input.dispatchEvent(new Event('input', { bubbles: true }));
         [...document.querySelectorAll('[data-testid=connectivity-gate] button')].find((b) => b.textContent.trim() === '保存并重连').click();`,
        service.url,
      );
      await shell.answerTrust(true);
      await until(
        'the page on the address given',
        `return document.readyState === 'complete' && window.__QUORIX__.apiBase.base === ${JSON.stringify(service.url)} &&
           !document.querySelector('[data-testid=connectivity-gate]');`,
      );
    }

    // The earlier local service kept its sessions in memory only: the session the page stored is
    // unknown to the service, the page says so and the demo account signs in again (once, for
    // every test that needs it).
    let signing: Promise<void> | undefined;
    const signedIn = () => (signing ??= reached().then(signInAgain));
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

    it("takes the local service's server key and clips from build/local-service into the state folder; it listens on another port", async () => {
      const { service, base } = the();
      expect(service.said()).toContain(movedLine());
      expect(serverKey(join(stateFolder(), 'local-service', 'server-key.json'))).toBe(fixtureKey());
      // That service kept no port: the address the page stored is not the service's now.
      expect(service.url).not.toBe(base);
    });

    it('asks at the start about the base the page stored, which leads nowhere now; the address given at the gate is asked about and trusted', async () => {
      const { base, service } = the();
      const kept = join(stateFolder(), 'api_base.json');
      expect(JSON.parse(readFileSync(kept, 'utf8'))).toEqual({ base, trusted: true });
      expect(await inPage(`return window.__QUORIX__.apiBase;`)).toMatchObject({ base, source: 'pageStored' });
      await reached();
      expect(JSON.parse(readFileSync(kept, 'utf8'))).toEqual({ base: service.url, trusted: true });
      expect(await inPage(`return window.__QUORIX__.apiBase;`)).toMatchObject({
        base: service.url,
        source: 'saved',
      });
    });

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

    it('reaches the service with the server key the page pinned for the address it stored', async () => {
      const { base, service } = the();
      await signedIn();
      await inPage(`location.hash = '#/settings';`);
      await until(
        'the settings page naming the address given',
        `return document.querySelector('[data-testid=api-base]')?.value === ${JSON.stringify(service.url)};`,
      );
      // The page kept its pin of the address it stored; the pin of the one given is the same key,
      // and the signed calls of the sign-in went through it.
      const pins = await inPage<Record<string, { pub?: string }>>(
        `return JSON.parse(localStorage.getItem('quorix_sign_pin_v2') || '{}');`,
      );
      expect(pins[base]?.pub).toBeTruthy();
      expect(pins[service.url]?.pub).toBe(pins[base]?.pub);
      const log = await standinControl(service).log();
      expect(log.some((e) => e.signed && e.status === 200)).toBe(true);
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
      const control = standinControl(the().service);
      await control.clearLog();
      await inPage(`location.hash = '#/shots?book=' + args[0] + '&chapter=1';`, bookId);
      await until(
        'the stored board',
        `return (document.querySelector('[data-testid=board-pager]')?.textContent || '').includes('共 ${board.shots.length} 镜');`,
      );
      expect((await control.log()).filter((e) => e.path === '/api/v1/llm/chat')).toEqual([]);
    });

    it('lists the edit project saved in 剪辑, and exports it with ffmpeg from the media cache', async () => {
      const { project, picked } = the();
      await signedIn();
      // Its clip's address names the earlier service's port, where nothing listens now.
      await openProject(project);
      const output = await exportShown();
      expect(output.startsWith(join(picked, '剪辑') + '/')).toBe(true);
      expect(Math.abs(durationOf(output) - 2)).toBeLessThan(0.1);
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
