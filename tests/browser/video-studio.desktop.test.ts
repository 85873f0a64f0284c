// The video studio in the real desktop window: a clip rendered by the stand-in plays from a local
// copy (on the shell's media server), and "下载" writes it into the Downloads folder of the temporary HOME
// under its display name, byte for byte.
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { shotFileLabel } from '../../web/archive/fileNames';
import { MEDIA_SERVER_SOURCE, desktopShellAvailable, useDesktopShell } from './desktopShell';

describe.skipIf(!desktopShellAvailable())('video studio in the desktop window', { timeout: 180_000 }, () => {
  const shell = useDesktopShell({
    name: 'quorix-studio-desktop',
    screen: { width: 1366, height: 868 },
    // The service is the run's base, as ./run.sh gives it: the shell downloads clips from this
    // computer only from the base in force.
    env: (standinUrl) => ({ QUORIX_API_BASE: standinUrl }),
    prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');
       localStorage.setItem('quorix_compliance_version', 'v1.2');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       location.hash = '#/login';`,
  });
  const { inPage, until } = shell;

  it('plays the clip from a local copy and downloads it into <Downloads>', async () => {
    mkdirSync(join(shell.home, 'Downloads'), { recursive: true });
    await until('the sign-in page', `return !!document.querySelector('[data-testid=demo-login]');`);
    await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
    await until('the home page', `return location.hash === '#/home';`);
    await inPage(`location.hash = '#/studio';`);
    await until('the studio bar', `return !!document.querySelector('[data-testid=pill-model]');`);
    await inPage(`
      const box = document.querySelector('[data-testid=prompt-box]');
      box.focus();
      box.appendChild(document.createTextNode('海边日落'));
      box.dispatchEvent(new Event('input', { bubbles: true }));`);
    await until(
      'the prompt',
      `return document.querySelector('[data-testid=prompt-count]').textContent.startsWith('4 ');`,
    );
    await inPage(`document.querySelector('[data-testid=bar-generate]').click();`);
    await until('the cost dialog', `return !!document.querySelector('[data-testid=acd-confirm]');`);
    await inPage(`document.querySelector('[data-testid=acd-confirm]').click();`);
    await until(
      'the clip playing from a local copy',
      `const v = document.querySelector('[data-testid=result-video]');
       return !!v && ${MEDIA_SERVER_SOURCE}.test(v.src) && v.readyState > 0;`,
    );

    await inPage(`document.querySelector('[data-testid=result-download]').click();`);
    const file = join(shell.home, 'Downloads', `${shotFileLabel({ name: '海边日落' })}.mp4`);
    await shell.waitFor('the downloaded clip', () => existsSync(file));
    await until(
      'the saved toast',
      `return [...document.querySelectorAll('.el-message')].some((m) => m.textContent.includes('已保存到'));`,
    );
    await until('the history', `return !!document.querySelector('[data-testid=history-item]');`);
    const taskId = await inPage<string>(
      `return document.querySelector('[data-testid=history-item]').dataset.task;`,
    );
    const served = Buffer.from(
      await (await fetch(`${shell.standin.url}/media/studio/${taskId}.mp4`)).arrayBuffer(),
    );
    expect(readFileSync(file).equals(served)).toBe(true);
  });
});
