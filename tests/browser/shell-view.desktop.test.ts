// The window's web view and the program's own base in the real desktop window (the test entry,
// QUORIX_AUTOMATION_BIN, driven through WebKitWebDriver with a temporary HOME and a data disk of
// its own) against the stand-in service. The run names no base: the page starts with a loopback
// base it stored itself before the shell kept the base, which the shell takes over at the first
// start (its pictures show), and asks about it in its own dialog, as for a save. Downloads and
// ffmpeg do not reach it while the user has not trusted it there (their refusals say so), nor
// does the page saving it again ask after a no; the user's click on 系统设置's save asks again,
// and trusted, the shell saves its clips, and a preview plays by itself. F5 and Ctrl+R load the
// page again.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { appDirs, waitFor as until } from '../desktop/desktop_support.mjs';
import {
  TRUST_QUESTION_ROLE,
  clickSettingsSave,
  desktopShellAvailable,
  fakeDataDisk,
  filesUnder,
  pressKeys,
  reachFromPage,
  useDesktopShell,
  windowOfRole,
} from './desktopShell';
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
      trustAtStart: 'leave',
    });
    const { inPage } = shell;
    const trustQuestion = () => windowOfRole(shell.win.screen.display, TRUST_QUESTION_ROLE);
    let member: Member;
    let pictureId = '';
    let jobId = '';

    const kept = () => path.join(shell.home, '.local', 'state', IDENTIFIER, 'api_base.json');

    it('a loopback base the page stored before the shell kept it is taken at the first start: its pictures show', async () => {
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

      // The page handed its base to the shell and loaded again, for the policy to name it.
      await shell.until('the sign-in page', `return !!document.querySelector('[data-testid=demo-login]');`);
      expect(await inPage<unknown>(`return window.__QUORIX__.apiBase;`)).toEqual({
        base: standin.url,
        source: 'pageStored',
        takesPageStored: false,
        runRefused: false,
        trust: 'unconfirmed',
      });
      expect(JSON.parse(fs.readFileSync(kept(), 'utf8'))).toEqual({ base: standin.url });
      expect(await inPage<string | null>(`return localStorage.getItem('quorix_api_base');`)).toBeNull();
      // Taken, not trusted: the shell asks about it, as for a save; here the user says no.
      await shell.answerTrust(false);
      expect(JSON.parse(fs.readFileSync(kept(), 'utf8'))).toEqual({ base: standin.url, trusted: false });

      await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
      await shell.until('the home page', `return location.hash === '#/home';`);
      await inPage(`location.hash = '#/works';`);
      await shell.until(
        'the picture work',
        `return !!document.querySelector('[data-task="${pictureId}"] img');`,
      );
      expect(await inPage<number>(pictureWidth(pictureId))).toBeGreaterThan(0);
      await inPage(`location.hash = '#/settings';`);
      await shell.until('the settings page', `return !!document.querySelector('[data-testid=base-source]');`);
      expect(
        await inPage<string>(`return document.querySelector('[data-testid=base-source]').innerText;`),
      ).toContain('手动设置');
    });

    it("a local base the user said no to reaches neither downloads nor ffmpeg, nor is a page's save of it asked about, until the user's click on 系统设置's save and 信任", async () => {
      const standin = shell.standin;
      const r = await member.data<{ jobId: string }>(
        'POST',
        LIST,
        chapterThreeJob([{ index: 0, shotId: 's0', prompt: '雨', duration: 5 }]),
      );
      await until('the job done', async () => {
        const j = await member.data<{ status: string }>('GET', `${LIST}/${r.jobId}`);
        return j.status === 'done';
      });
      jobId = r.jobId;
      const clip = `${standin.url}/media/render/${jobId}/0.mp4`;
      const cache = appDirs(shell.home).mediaCache;
      fs.mkdirSync(cache, { recursive: true });
      const reach = (name: string) => reachFromPage(shell, path.join(cache, name), clip);
      const refused = {
        download: 'media:untrusted_base',
        diagnosis: `素材网址不能使用（这是保存的云端地址，尚未经您确认信任：请在「系统设置」点「保存设置」，在程序弹出的对话框里选「信任」）：${clip}`,
      };
      standin.clearLog();
      expect(await reach('taken.mp4')).toEqual(refused);

      // The page saving it again asks nothing after the no; nothing reaches the base.
      const mark = shell.mark();
      await inPage(`await window.__QUORIX__.plugin('app', 'set_api_base', { base: args[0] });`, standin.url);
      await shell.waitFor('the save not asked about', () => shell.said(mark).includes('不再询问是否信任'));
      expect(trustQuestion()).toBeNull();
      expect(await reach('declined.mp4')).toEqual(refused);
      expect(standin.requestLog().filter((e) => e.path.startsWith('/media/render/'))).toEqual([]);

      // The user's click on 系统设置's save asks again; trusted, it is kept with the base, and the
      // clip is read.
      await inPage(`location.hash = '#/settings';`);
      await clickSettingsSave(shell);
      await shell.answerTrust(true);
      await shell.waitFor(
        'the trust kept',
        () => JSON.parse(fs.readFileSync(kept(), 'utf8')).trusted === true,
      );
      expect(JSON.parse(fs.readFileSync(kept(), 'utf8'))).toEqual({ base: standin.url, trusted: true });
      expect(trustQuestion()).toBeNull();
      const reached = await reach('trusted.mp4');
      expect(reached.download).toBe('done');
      expect(reached.diagnosis).toBe('done');
      const served = Buffer.from(await (await fetch(clip)).arrayBuffer());
      expect(fs.readFileSync(path.join(cache, 'trusted.mp4')).equals(served)).toBe(true);
    });

    it('the finished shot then lands in the archive folder by itself, downloaded by the shell', async () => {
      const standin = shell.standin;
      standin.clearLog();
      await inPage(`location.hash = '#/jobs';`);
      const videos = path.join(root, '视频');
      const saved = await until('the saved shot', () => {
        const f = filesUnder(videos);
        return f.length === 1 ? f[0] : '';
      });
      const served = Buffer.from(
        await (await fetch(`${standin.url}/media/render/${jobId}/0.mp4`)).arrayBuffer(),
      );
      expect(fs.readFileSync(saved!).equals(served)).toBe(true);
      const reads = standin.requestLog().filter((e) => e.path.startsWith(`/media/render/${jobId}/`));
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
