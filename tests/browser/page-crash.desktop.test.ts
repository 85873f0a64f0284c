// The window when its page's web process ends unasked (a crash, or a kill): the page is loaded
// again, at most three times in ten minutes; a fourth end leaves the window saying that the page
// stopped and how to go on. The driver's session ends with the first page, so what the window
// does is read from the stand-in's log, the processes, the program's log and the screen.
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { distinctColours, screenshot, waitFor } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable, useDesktopShell, webProcesses } from './desktopShell';

describe.skipIf(!desktopShellAvailable())('a page whose process ends', { timeout: 120_000 }, () => {
  const shell = useDesktopShell({
    name: 'quorix-page-crash',
    screen: { width: 1280, height: 800 },
    prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');`,
  });
  const probes = () => shell.standin.requestLog().filter((e) => e.path === '/api/v1/capabilities').length;

  /** How many colours three bands of the window's inside hold on the screen now. */
  const screen = (name: string) => {
    const png = screenshot(shell.win.screen.display, 1280, 800, join(shell.shots, `${name}.png`));
    const band = (y: number, h: number) => distinctColours(png, 20, y, 1240, h);
    return { top: band(20, 300), middle: band(360, 80), bottom: band(480, 300) };
  };

  it('is loaded again up to three times; a fourth end within ten minutes leaves it saying so', async () => {
    await shell.until('the first probe', `return true;`);
    await waitFor('the probe of the first page', async () => probes() > 0, 30_000, 100, shell.ended);
    await shell.until('the page drawn', `return document.body.innerText.trim().length > 0;`);
    const live = screen('live-page');
    expect(live.top + live.bottom).toBeGreaterThan(4);
    let [current] = webProcesses(shell.home);
    expect(current).toBeGreaterThan(0);

    for (let reload = 1; reload <= 3; reload++) {
      const before = probes();
      process.kill(current!, 'SIGKILL');
      // A new process runs the page, which probes the service again.
      await waitFor(`reload ${reload}`, async () => probes() > before, 30_000, 100, shell.ended);
      const [next] = webProcesses(shell.home);
      expect(next).toBeGreaterThan(0);
      expect(next).not.toBe(current);
      current = next;
    }

    const after = probes();
    process.kill(current!, 'SIGKILL');
    const out = shell.win.driver.out;
    const logged = (what: string, line: string) =>
      waitFor(what, async () => `${out.stdout}${out.stderr}`.includes(line), 60_000, 200, shell.ended);
    await logged('the fourth end logged', '网页进程接连结束');
    await logged('the stopped page shown', '窗口改为显示: 页面已停止响应，请关闭并重新打开程序');
    // One line of text in the middle of a plain window, drawn: nothing of the page is left to
    // click, and no web process runs one.
    const stopped = await waitFor(
      'the stopped page on the screen, without a web process',
      async () => {
        const s = screen('stopped-page');
        return s.top === 1 && s.bottom === 1 && s.middle > 4 && webProcesses(shell.home).length === 0 && s;
      },
      60_000,
      250,
      shell.ended,
    );
    expect(stopped).toEqual({ top: 1, middle: expect.any(Number), bottom: 1 });
    // The window decides on each end before it reloads, and says so: three reloads, then the stop,
    // and the page was not loaded a fourth time.
    const said = `${out.stdout}${out.stderr}`;
    const reloads = /\]\[INFO\]\[[^\]]+\] 重新载入页面$/gm;
    expect(said.match(reloads)).toHaveLength(3);
    expect(said.slice(said.indexOf('网页进程接连结束')).match(reloads)).toBeNull();
    expect(probes()).toBe(after);
  });
});
