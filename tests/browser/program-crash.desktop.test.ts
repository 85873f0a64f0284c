// The window tests' kit when the program itself ends in the middle of a test: the program is sent
// SIGSEGV, and the wait that was running fails at once (not at its limit) saying the signal, the
// test it ended in and, with a core (the machine's plain core pattern leaves it in the program's
// working folder), the backtrace of every thread, kept in build/test-artifacts/crashes/.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { coresFolder, corePattern } from '../desktop/desktop_support.mjs';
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
