// The shell's file chooser in the real window, on a desktop with no session bus (as under
// xvfb-run): it opens and closes without GLib's settings warnings on the program's terminal.
import { existsSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { listWindows } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable, pressKeys, useDesktopShell } from './desktopShell';

const TITLE = '挑一个文件夹';

// Where dbus-launch is installed a bus can always be started: the case does not arise.
const busless = !['/usr/bin', '/bin'].some((dir) => existsSync(`${dir}/dbus-launch`));

describe.skipIf(!desktopShellAvailable() || !busless)('the file chooser', { timeout: 180_000 }, () => {
  const shell = useDesktopShell({
    name: 'quorix-file-chooser',
    screen: { width: 1280, height: 800 },
    // No bus: the environment names none and none can be started.
    env: { DBUS_SESSION_BUS_ADDRESS: '', PATH: '/usr/bin:/bin' },
    prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');`,
  });

  it('opens and is cancelled with no settings warnings on the terminal', async () => {
    const display = shell.win.screen.display;
    await shell.inPage(
      `window.__chosen = undefined;
       window.__QUORIX__.plugin('dialog', 'open', { directory: true, title: args[0] })
         .then((v) => { window.__chosen = { value: v }; }, (e) => { window.__chosen = { error: String(e) }; });
       return true;`,
      TITLE,
    );
    const chooser = await shell.waitFor('the file chooser on the screen', () =>
      listWindows(display).find((w) => w.title === TITLE && w.width > 100),
    );
    if (!chooser) throw new Error('the file chooser is not on the screen');
    pressKeys(display, ['Escape'], [chooser.x + chooser.width / 2, chooser.y + chooser.height / 2]);
    await shell.until('the chooser answered', 'return window.__chosen !== undefined;');
    expect(await shell.inPage('return window.__chosen;')).toEqual({ value: null });

    const out = shell.win.driver.out;
    const printed = `${out.stdout}\n${out.stderr}`;
    expect(printed.split('\n').filter((line) => /dconf|GSettings/.test(line))).toEqual([]);
    expect(printed).toContain('没有会话总线，界面设置只在本次运行中保留（GSETTINGS_BACKEND=memory）');
  });
});
