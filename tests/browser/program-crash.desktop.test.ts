// The window tests' kit when the program itself ends in the middle of a test: the program is sent
// SIGSEGV, and the wait that was running fails at once (not at its limit) saying the signal, the
// test it ended in and, with a core (the machine's plain core pattern leaves it in the program's
// working folder), the backtrace of every thread, kept in build/test-artifacts/crashes/.
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  automationBinary,
  coresFolder,
  corePattern,
  freshCores,
  homeEnv,
  startWebDriver,
  startXvfb,
  tempHome,
} from '../desktop/desktop_support.mjs';
import { desktopShellAvailable, useDesktopShell } from './desktopShell';

const NAME = 'quorix-program-crash';

describe.skipIf(!desktopShellAvailable(['gdb']))('a program that ends during a window test', () => {
  const shell = useDesktopShell({
    name: NAME,
    screen: { width: 1280, height: 800 },
    prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');`,
  });

  it(
    'fails the running wait at once with the signal, the test and every thread from the core',
    async () => {
      await shell.until('the page', `return !!document.body;`);
      const pid = shell.programPid;
      // A wait that nothing satisfies: only the program's end can finish it before its limit (the
      // test's own, less a little), and that would say it timed out.
      const waiting = shell.waitFor('something the page never says', () => false);
      process.kill(pid, 'SIGSEGV');
      const failure = await waiting.then(
        () => new Error('the wait ended as if satisfied'),
        (e: unknown) => e as Error,
      );
      const text = failure.message;
      expect(text).not.toMatch(/timed out/);
      expect(text).toContain(`quorix-automation (pid ${pid}) ended by SIGSEGV`);
      expect(text).toContain('"a program that ends during a window test > fails the running wait at once');
      expect(text).toContain('waiting for "something the page never says"');
      // Every later call of the page fails the same way, at once.
      await expect(shell.inPage(`return 1;`)).rejects.toThrow(`(pid ${pid}) ended by SIGSEGV`);

      if (!corePattern().local) return;
      const core = readdirSync(coresFolder(NAME)).filter((f) => f.startsWith('core'));
      expect(core).toHaveLength(1);
      const report = /every thread's backtrace in (\S+)/.exec(text)?.[1] ?? '';
      expect(existsSync(report)).toBe(true);
      expect(report).toContain('/build/test-artifacts/crashes/');
      const all = readFileSync(report, 'utf8');
      expect(all).toMatch(/Program terminated with signal SIGSEGV/);
      // The main thread and the engine's and the toolkit's own threads are all there.
      expect((all.match(/^Thread \d+ /gm) ?? []).length).toBeGreaterThan(3);
      // The text shows the first frames of the thread that took the signal.
      expect(text).toMatch(/the thread that took the signal \(thread \d+\):\n {4}#0 /);
    },
    // gdb reads the core of a whole web engine: on a loaded machine that takes a while.
    240_000,
  );
});

// The program ends just as the bridge of its page is awaited: while its session opens, or after
// a reload. The wait fails at once with the program's end, not with a time-out a minute later.
describe.skipIf(!desktopShellAvailable())('a program that ends while its page is awaited', () => {
  const BRIDGE_NAME = 'quorix-program-end-bridge';

  it.each(['opens its session', 'reloads'])(
    'fails at once when it ends as it %s',
    async (phase) => {
      const binary = automationBinary() ?? '';
      const home = tempHome(`${BRIDGE_NAME}-`);
      const screen = await startXvfb(1280, 800);
      const driver = await startWebDriver(homeEnv(home, { DISPLAY: screen.display }), {
        cores: freshCores(BRIDGE_NAME),
        name: BRIDGE_NAME,
      });
      try {
        let armed = phase === 'opens its session';
        let killed = 0;
        const awaitBridge = driver.waitForBridge;
        driver.waitForBridge = () => {
          if (armed && driver.program) {
            armed = false;
            killed = driver.program.pid;
            process.kill(killed, 'SIGKILL');
          }
          return awaitBridge();
        };
        let failure: Error | null = null;
        const failed = (e: unknown) => void (failure = e as Error);
        if (phase === 'opens its session') await driver.openSession(binary).catch(failed);
        else {
          await driver.openSession(binary);
          armed = true;
          await driver.reload().catch(failed);
        }
        expect(killed).toBeGreaterThan(0);
        const text = (failure as Error | null)?.message ?? 'no failure';
        expect(text).not.toMatch(/timed out/);
        expect(text).toContain(`quorix-automation (pid ${killed}) ended`);
      } finally {
        await driver.stop();
        await screen.stop();
        rmSync(home, { recursive: true, force: true });
      }
    },
    120_000,
  );
});
