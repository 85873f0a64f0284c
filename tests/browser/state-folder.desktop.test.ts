// Another local user's state folder in the real desktop window (the test entry,
// QUORIX_AUTOMATION_BIN, driven through WebKitWebDriver): the program is pointed at a state folder
// another user made (XDG_STATE_HOME), holding a saved base of the stand-in service on this computer
// marked trusted. The program does not take it: the built-in base is in force, the log says what
// was found, and neither a download nor ffmpeg reaches the stand-in. Only root can make the other
// user; the test is skipped otherwise.
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { appDirs } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable, reachFromPage, useDesktopShell } from './desktopShell';
import { makeOtherUser, otherUserAvailable, type OtherUser } from '../support/otherUser';

const IDENTIFIER = 'com.lanchuanfang.quorix';

describe.skipIf(!desktopShellAvailable() || !otherUserAvailable)(
  "another user's state folder in the desktop window",
  { timeout: 180_000 },
  () => {
    let other: OtherUser | undefined;
    const shared = mkdtempSync(join(tmpdir(), 'quorix-shared-state-'));
    const state = join(shared, IDENTIFIER);
    afterAll(() => {
      other?.remove();
      rmSync(shared, { recursive: true, force: true });
    });
    const shell = useDesktopShell({
      name: 'quorix-state-folder',
      screen: { width: 1280, height: 800 },
      // Before the program starts: the other user makes the state folder, with the stand-in's
      // base saved and trusted.
      layout: (_home, standinUrl) => {
        other = makeOtherUser('window');
        chmodSync(shared, 0o1777);
        other.sh(
          'umask 022 && mkdir "$1" && printf \'{"base": "%s", "trusted": true}\\n\' "$2" >"$1/api_base.json"',
          state,
          standinUrl,
        );
      },
      env: () => ({ XDG_STATE_HOME: shared }),
    });

    it('takes no base from it, and nothing on this computer is reached', async () => {
      const standin = shell.standin;
      const base = await shell.inPage<{ base: string; source: string }>(`return window.__QUORIX__.apiBase;`);
      expect(base).toMatchObject({ base: 'https://api.lanchuanfang.com', source: 'builtin' });
      const log = readFileSync(appDirs(shell.home).logFile, 'utf8');
      expect(log).toContain(`读取保存的云端地址失败: 「${state}」是别的用户（uid ${other!.uid}）的文件夹`);
      expect(log).toContain(`程序的目录不可用: 「${state}」是别的用户（uid ${other!.uid}）的文件夹`);

      // What any script of the page can do: download into a file it opened, give ffmpeg a web
      // input to diagnose.
      const clip = `${standin.url}/media/clips/s1-2s.mp4`;
      const cache = appDirs(shell.home).mediaCache;
      mkdirSync(cache, { recursive: true });
      standin.clearLog();
      const reached = await reachFromPage(shell, cache + '/reach.mp4', clip);
      expect(reached.download).not.toBe('done');
      expect(reached.diagnosis).toBe(`素材网址不能使用（不能读取本机或局域网的地址）：${clip}`);
      expect(standin.requestLog().filter((e) => e.path.startsWith('/media/'))).toEqual([]);
      // The other user's folder is as they left it.
      expect(JSON.parse(readFileSync(join(state, 'api_base.json'), 'utf8'))).toEqual({
        base: standin.url,
        trusted: true,
      });
    });
  },
);
