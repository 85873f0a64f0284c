// The program's test entry (QUORIX_AUTOMATION_BIN, built by the desktop tests) in a real window on
// a private virtual screen, driven through WebKitWebDriver against the stand-in service: opened
// before a file's tests, closed after them. Screenshots go to QUORIX_SHELL_SHOTS when it is set
// (kept), else to a temporary folder (removed).

import { afterAll, beforeAll } from 'vitest';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  automationBinary,
  openWindow,
  tempHome,
  waitFor,
  type DesktopWindow,
} from '../desktop/desktop_support.mjs';
import { startStandin, type Standin } from '../standin/server';

const BIN = automationBinary(['ffmpeg']) ?? '';

/** Whether the test entry is built and the tools of the window tests (and `more`) are there. */
export function desktopShellAvailable(more: string[] = []): boolean {
  return !!BIN && automationBinary(more) !== null;
}

export interface DesktopShell {
  readonly win: DesktopWindow;
  readonly standin: Standin;
  /** The program's home folder. */
  readonly home: string;
  /** The folder of the screenshots. */
  readonly shots: string;
  /** Runs a script body in the page; it answers through its return value. */
  inPage<T>(body: string, ...args: unknown[]): Promise<T>;
  /** Waits until a script body run in the page returns true. */
  until(what: string, body: string): Promise<unknown>;
  /** What the last `until` waited for, or waits for still (for a test that ran out of time). */
  readonly lastWait: string;
}

/**
 * A data disk at `<home>/disk`, named in a mount table that the program reads in place of the
 * system's (`QUORIX_MOUNT_TABLE` = `mounts`); the archive folder is made on it as `root`. With
 * `make` false the disk's folder is left for the test to make.
 */
export function fakeDataDisk(home: string, make = true): { disk: string; mounts: string; root: string } {
  const disk = join(home, 'disk');
  if (make) mkdirSync(disk, { recursive: true });
  const mounts = join(home, 'mounts');
  writeFileSync(mounts, `/dev/root / ext4 rw 0 0\n/dev/sdz1 ${disk} ext4 rw,relatime 0 0\n`);
  return { disk, mounts, root: join(disk, 'VELORA') };
}

/**
 * Registers the set-up and tear-down of a window of `screen`'s size, with `env` added to the
 * program's environment (a function of the stand-in's address when the run must name it). Before the tests, `prepare` runs in the first page with the stand-in's
 * address as `args[0]`, and the driver then reloads the page (a reload the script starts itself
 * can overtake the script's own answer on a busy machine).
 */
export function useDesktopShell(options: {
  name: string;
  screen: { width: number; height: number };
  env?: Record<string, string> | ((standinUrl: string) => Record<string, string>);
  prepare: string;
}): DesktopShell {
  let standin: Standin | undefined;
  let win: DesktopWindow | undefined;
  const keepShots = !!process.env.QUORIX_SHELL_SHOTS;
  const shots = process.env.QUORIX_SHELL_SHOTS || mkdtempSync(join(tmpdir(), `${options.name}-shots-`));
  const home = tempHome(`${options.name}-`);
  let lastWait = '';

  const shell: DesktopShell = {
    get win() {
      if (!win) throw new Error('the desktop window is not open');
      return win;
    },
    get standin() {
      if (!standin) throw new Error('the stand-in service is not running');
      return standin;
    },
    home,
    shots,
    async inPage<T>(body: string, ...args: unknown[]): Promise<T> {
      let r;
      try {
        r = await shell.win.driver.page<T>(body, ...args);
      } catch (e) {
        // The driver lost the page (it crashed or hung): what the program wrote last says why.
        const out = shell.win.driver.out;
        const tail = `${out.stdout}\n${out.stderr}`.trim().slice(-3000);
        throw new Error(
          `${e instanceof Error ? e.message : String(e)}\n-- the program's last output --\n${tail}`,
        );
      }
      if (r.error) throw new Error(r.error);
      return r.value as T;
    },
    get lastWait() {
      return lastWait;
    },
    // A limit that only catches a hang: an export or a composition by ffmpeg on two loaded cores
    // has taken more than a minute.
    until: (what, body) => {
      lastWait = what;
      return waitFor(what, async () => (await shell.inPage<boolean>(body)) === true, 180_000, 250);
    },
  };

  beforeAll(async () => {
    standin = await startStandin();
    const env = typeof options.env === 'function' ? options.env(standin.url) : options.env;
    const start = async () => {
      win = await openWindow(BIN, { home, ...options.screen, env });
      await shell.inPage(options.prepare, standin!.url);
      await win.driver.reload();
    };
    try {
      await start();
    } catch (e) {
      // WebKit has lost the page of a window that was just starting, on a loaded machine (the
      // driver then ends the session): the start is made once more, in a fresh window.
      if (!/invalid session id|page crash or hang/.test(String(e))) throw e;
      console.warn(`${options.name}: the window lost its page while it started; opening it again`);
      await win?.close();
      await start();
    }
  }, 180_000);

  afterAll(async () => {
    await win?.close();
    await standin?.close();
    rmSync(home, { recursive: true, force: true });
    if (!keepShots) rmSync(shots, { recursive: true, force: true });
  }, 60_000);

  return shell;
}
