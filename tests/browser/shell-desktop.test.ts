// The sign-in page and the main layout in the real desktop window, on a private virtual screen:
// the program's test entry (QUORIX_AUTOMATION_BIN, built by the desktop tests) is driven through
// WebKitWebDriver against the stand-in service, and the screen is captured at both steps
// (QUORIX_SHELL_SHOTS names the folder of the pictures; a temporary folder otherwise).

import { describe, expect, it } from 'vitest';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { distinctColours, screenshot } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable, useDesktopShell } from './desktopShell';
import { controlHeaders } from '../standin/control';

const SCREEN = { width: 1366, height: 868 };

describe.skipIf(!desktopShellAvailable())('shell in the desktop window', { timeout: 120_000 }, () => {
  // The stand-in as the service, the terms accepted and a main line chosen, then a fresh start.
  const shell = useDesktopShell({
    name: 'quorix-shell-desktop',
    screen: SCREEN,
    prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');
       localStorage.setItem('quorix_compliance_version', 'v1.2');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       location.hash = '#/login';`,
  });
  const { inPage, until, shots } = shell;

  /** The screen once the window has drawn what the page shows (a few frames later). */
  async function capture(name: string) {
    await inPage(
      `await new Promise((r) => setTimeout(r, 1000)); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`,
    );
    return screenshot(shell.win.screen.display, SCREEN.width, SCREEN.height, join(shots, name));
  }

  it('shows the sign-in page, then the main layout after the demo sign-in', async () => {
    mkdirSync(shots, { recursive: true });
    await until('the sign-in page', `return !!document.querySelector('.login-page [data-stage]');`);
    const signin = await capture('desktop-signin.png');
    expect(distinctColours(signin, 0, 0, SCREEN.width, SCREEN.height)).toBeGreaterThan(20);

    // The service offers a newer client; the layout's first check comes 3 s after it appears.
    await fetch(shell.standin.url + '/api/v1/standin/signin/config', {
      method: 'POST',
      headers: controlHeaders(shell.standin.controlSecret),
      body: JSON.stringify({
        latest: {
          updateAvailable: true,
          forceUpdate: false,
          latest: {
            version: 'v1.2.0',
            title: '新版本',
            notes: '修复若干问题\n新增导出',
            downloadUrl: 'https://dl.example.com/q.exe',
          },
        },
      }),
    });
    await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
    await until(
      'the main layout',
      `return location.hash === '#/home' && !!document.querySelector('[data-testid=user-chip]');`,
    );
    const layout = await capture('desktop-layout.png');
    expect(distinctColours(layout, 0, 0, SCREEN.width, SCREEN.height)).toBeGreaterThan(20);
    expect(await inPage<string>(`return document.title;`)).toBe('创作中心 · 澜川坊 AI 短剧');

    await until('the update offer', `return !!document.querySelector('[data-testid=update-dialog]');`);
    const offer = await inPage<string>(
      `return document.querySelector('[data-testid=update-dialog]').innerText;`,
    );
    expect(offer).toContain('发现新版本');
    expect(offer).toContain('v1.2.0');
    expect(offer).not.toContain('下载完成');
    await capture('desktop-update.png');
  });
});
