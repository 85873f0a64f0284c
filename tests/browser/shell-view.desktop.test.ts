// The window's web view and the program's own base in the real desktop window (the test entry,
// QUORIX_AUTOMATION_BIN, driven through WebKitWebDriver with a temporary HOME and a data disk of
// its own) against the stand-in service. The run names no base: the page starts with a loopback
// base it stored itself, which the shell never heard of (its pictures are refused), until the
// base is saved on the settings page; from then on the shell keeps it for the next start, its
// pictures show, the shell saves its clips, and a preview plays by itself. F5 and Ctrl+R load
// the page again.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { waitFor as until } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable, fakeDataDisk, filesUnder, pressKeys, useDesktopShell } from './desktopShell';
import { chapterThreeJob, signedMember, type Member } from '../standin/member';
import { controlHeaders } from '../standin/control';

const LIST = '/api/v1/render/jobs';
const IDENTIFIER = 'com.lanchuanfang.quorix';

// The picture of a work row once the view has decided on it: its width, 0 when it was refused.
const pictureWidth = (task: string) => `
  const img = document.querySelector('[data-testid=work-row][data-task="${task}"] img');
  if (!img) return null;
  if (!img.complete) await new Promise((r) => { img.addEventListener('load', r, { once: true }); img.addEventListener('error', r, { once: true }); });
  return img.naturalWidth;`;

describe.skipIf(!desktopShellAvailable())(
  'the web view and the saved base in the desktop window',
  { timeout: 240_000 },
  () => {
    let root = '';
    const shell = useDesktopShell({
      name: 'quorix-shell-view',
      screen: { width: 1366, height: 868 },
      env: () => {
        const { mounts, root: r } = fakeDataDisk(shell.home);
        root = r;
        return { QUORIX_MOUNT_TABLE: mounts };
      },
      prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');
       localStorage.setItem('quorix_compliance_version', 'v1.2');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       location.hash = '#/login';`,
    });
    const { inPage } = shell;
    let member: Member;
    let pictureId = '';

    it('a loopback base saved on the settings page reaches the shell: its pictures show, its clips are saved', async () => {
      const standin = shell.standin;
      await fetch(standin.url + '/api/v1/standin/portrait/format', {
        method: 'POST',
        headers: controlHeaders(standin.controlSecret),
        body: JSON.stringify({ format: 'png' }),
      });
      member = await signedMember(standin, 'demo');
      ({ taskId: pictureId } = await member.data<{ taskId: string }>('POST', '/api/v1/image/portrait', {
        prompt: '街口的雨夜',
        aspectRatio: '1:1',
        subjectName: '街口',
        assetKind: 'scene',
      }));
      await member.data('GET', `/api/v1/image/portrait/${pictureId}`);
      await member.data('GET', `/api/v1/image/portrait/${pictureId}`);

      await shell.until('the sign-in page', `return !!document.querySelector('[data-testid=demo-login]');`);
      await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
      await shell.until('the home page', `return location.hash === '#/home';`);

      // The page reaches the service on the base it stored, but the shell's policy does not name it.
      await inPage(`location.hash = '#/works';`);
      await shell.until(
        'the picture work',
        `return !!document.querySelector('[data-task="${pictureId}"] img');`,
      );
      expect(await inPage<number>(pictureWidth(pictureId))).toBe(0);

      await inPage(`location.hash = '#/settings';`);
      await shell.until('the settings page', `return !!document.querySelector('[data-testid=api-base]');`);
      await inPage(
        `window.__beforeSave = true;
       const f = document.querySelector('[data-testid=api-base]');
       f.value = args[0];
       f.dispatchEvent(new Event('input', { bubbles: true }));
       document.querySelector('[data-testid=settings-save]').click();`,
        standin.url,
      );
      // The shell keeps it and loads the page again, for the policy to name it.
      await shell.until(
        'the settings page loaded again',
        `return !window.__beforeSave && !!window.__QUORIX__ && !!document.querySelector('[data-testid=base-source]');`,
      );
      expect(await inPage<string>(`return window.__QUORIX_SAVED_API_BASE__;`)).toBe(standin.url);
      const kept = path.join(shell.home, '.local', 'state', IDENTIFIER, 'api_base.json');
      expect(JSON.parse(fs.readFileSync(kept, 'utf8'))).toEqual({ base: standin.url });
      expect(await inPage<string | null>(`return localStorage.getItem('quorix_api_base');`)).toBeNull();
      expect(
        await inPage<string>(`return document.querySelector('[data-testid=base-source]').innerText;`),
      ).toContain('手动设置');

      await inPage(`location.hash = '#/works';`);
      await shell.until(
        'the picture work',
        `return !!document.querySelector('[data-task="${pictureId}"] img');`,
      );
      expect(await inPage<number>(pictureWidth(pictureId))).toBeGreaterThan(0);

      // A finished shot lands in the archive folder by itself, downloaded by the shell.
      const r = await member.data<{ jobId: string }>(
        'POST',
        LIST,
        chapterThreeJob([{ index: 0, shotId: 's0', prompt: '雨', duration: 5 }]),
      );
      await until('the job done', async () => {
        const j = await member.data<{ status: string }>('GET', `${LIST}/${r.jobId}`);
        return j.status === 'done';
      });
      standin.clearLog();
      await inPage(`location.hash = '#/jobs';`);
      const videos = path.join(root, '视频');
      const saved = await until('the saved shot', () => {
        const f = filesUnder(videos);
        return f.length === 1 ? f[0] : '';
      });
      const served = Buffer.from(
        await (await fetch(`${standin.url}/media/render/${r.jobId}/0.mp4`)).arrayBuffer(),
      );
      expect(fs.readFileSync(saved!).equals(served)).toBe(true);
      const reads = standin.requestLog().filter((e) => e.path.startsWith(`/media/render/${r.jobId}/`));
      expect(reads.map((e) => e.userAgent.split('/')[0])).toContain('Quorix');
    });

    it('the preview of a shot plays by itself when it opens', async () => {
      const jobId = (await member.data<{ list: { jobId: string }[] }>('GET', `${LIST}?limit=1`)).list[0]!
        .jobId;
      await inPage(`document.querySelector('[data-group-key="雨夜#3"] .job-group__toggle').click();`);
      await shell.until('the job card', `return !!document.querySelector('[data-job-id="${jobId}"]');`);
      await inPage(
        `[...document.querySelectorAll('[data-job-id="${jobId}"] button')].find((b) => b.textContent.trim() === '逐镜').click();`,
      );
      const play = `[...document.querySelectorAll('[data-job-id="${jobId}"] [data-testid=job-shot] button')].find((b) => b.textContent.trim() === '播放')`;
      await shell.until('the shot list', `return !!${play};`);
      await inPage(`${play}.click();`);
      // Nothing here presses play: the time moves because the page's own request to play is let through.
      let seen: unknown = null;
      try {
        await until(
          'the preview playing',
          async () => {
            seen = await inPage<{
              paused: boolean;
              time: number;
              ready: number;
              error: unknown;
              muted: boolean;
            }>(
              `const v = document.querySelector('[data-testid=job-preview] video');
             return v && { paused: v.paused, time: v.currentTime, ready: v.readyState, error: v.error && v.error.code, muted: v.muted, src: v.src.slice(0, 40) };`,
            );
            const v = seen as { paused: boolean; time: number } | null;
            return !!v && !v.paused && v.time > 0.5;
          },
          120_000,
        );
      } catch (e) {
        throw new Error(`${String(e)}: ${JSON.stringify(seen)}`);
      }
      expect((seen as { muted: boolean }).muted).toBe(false);
    });

    it('F5 and Ctrl+R load the page again', async () => {
      for (const [name, keys] of [
        ['F5', ['F5']],
        ['Ctrl+R', ['Control_L', 'r']],
      ] as const) {
        await inPage(`location.hash = '#/settings'; window.__beforeReload = true;`);
        pressKeys(shell.win.screen.display, [...keys]);
        await shell.until(
          `the page loaded again by ${name}`,
          `return !window.__beforeReload && !!window.__QUORIX__ && document.readyState === 'complete';`,
        );
        expect(await inPage<string>(`return location.hash;`)).toBe('#/settings');
      }
    });
  },
);
