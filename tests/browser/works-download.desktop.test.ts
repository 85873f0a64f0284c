// Saving works from the works page in the real desktop window, with a temporary HOME that has no
// Downloads folder yet: the program makes it, the video lands in <Downloads>/<shot file label>.mp4
// and a picture under its own extension, byte for byte the stand-in's files (the clip made by real
// ffmpeg, the picture a PNG); a failure says its cause.

import { describe, expect, it } from 'vitest';
import { existsSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { desktopShellAvailable, useDesktopShell } from './desktopShell';
import { signedMember } from '../standin/member';
import { controlHeaders } from '../standin/control';

const SCREEN = { width: 1366, height: 868 };

describe.skipIf(!desktopShellAvailable())(
  'works downloads in the desktop window',
  { timeout: 180_000 },
  () => {
    const shell = useDesktopShell({
      name: 'quorix-works-download',
      screen: SCREEN,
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
    const bytesOf = async (path: string) =>
      Buffer.from(await (await fetch(shell.standin.url + path)).arrayBuffer());
    const downloads = join(shell.home, 'Downloads');
    const row = (id: string) => `document.querySelector('[data-testid=work-row][data-task="${id}"]')`;
    let videoId = '';

    it('"下载" makes the missing Downloads folder and writes the clip and the picture there', async () => {
      expect(existsSync(downloads)).toBe(false);
      const standin = shell.standin;
      await fetch(standin.url + '/api/v1/standin/portrait/format', {
        method: 'POST',
        headers: controlHeaders(standin.controlSecret),
        body: JSON.stringify({ format: 'png' }),
      });
      // A finished picture of the demo member, and a video of shot 3 in chapter 2.
      const demo = await signedMember(standin, 'demo');
      const { taskId: pictureId } = await demo.data<{ taskId: string }>('POST', '/api/v1/image/portrait', {
        prompt: '街口的雨夜',
        aspectRatio: '1:1',
        subjectName: '街口',
        assetKind: 'scene',
      });
      await demo.data('GET', `/api/v1/image/portrait/${pictureId}`);
      await demo.data('GET', `/api/v1/image/portrait/${pictureId}`);
      const seeded = await fetch(standin.url + '/api/v1/standin/studio/works', {
        method: 'POST',
        headers: controlHeaders(standin.controlSecret),
        body: JSON.stringify({
          userId: 'demo',
          works: [{ title: '雨夜', bookTitle: '雾城', chapterNo: 2, shotIndex: 3, seconds: 2 }],
        }),
      });
      videoId = ((await seeded.json()) as { data: { taskIds: string[] } }).data.taskIds[0]!;

      await until('the sign-in page', `return !!document.querySelector('[data-testid=demo-login]');`);
      await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
      await until('the home page', `return location.hash === '#/home';`);
      await inPage(`location.hash = '#/works';`);
      await until('both works', `return !!${row(videoId)} && !!${row(pictureId)};`);

      await inPage(`${row(videoId)}.querySelector('[data-testid=work-download]').click();`);
      const clip = join(downloads, '镜003 · 第002集 · 雨夜.mp4');
      await until(
        'the saved clip',
        `return [...document.querySelectorAll('.el-message')].some((m) => m.innerText.includes('已保存到'));`,
      );
      expect(existsSync(clip)).toBe(true);
      expect(readFileSync(clip).equals(await bytesOf('/media/clips/s3-2s.mp4'))).toBe(true);
      // Made as a user's folder is.
      expect(statSync(downloads).mode & 0o7777).toBe(0o755);

      await inPage(`${row(pictureId)}.querySelector('[data-testid=work-download]').click();`);
      const picture = join(downloads, '街口.png');
      await until(
        'the saved picture',
        `return [...document.querySelectorAll('.el-message')].some((m) => m.innerText.includes('街口.png'));`,
      );
      expect(readFileSync(picture).equals(await bytesOf(`/media/portrait/${pictureId}.png`))).toBe(true);
    });

    it('a download that cannot be saved says why, not that the network failed', async () => {
      // A file where the Downloads folder was: the folder cannot be made.
      rmSync(downloads, { recursive: true, force: true });
      writeFileSync(downloads, 'not a folder');
      await inPage(`${row(videoId)}.querySelector('[data-testid=work-download]').click();`);
      const said = `下载失败：下载文件夹建不起来（${downloads}：那里已有同名的文件）`;
      await until(
        'the cause',
        `return [...window.__seenToasts].some((t) => t.includes(${JSON.stringify(said)}));`,
      );
      const toasts = await inPage<string[]>(`return [...window.__seenToasts];`);
      expect(toasts.some((t) => t.includes('网络取不到文件'))).toBe(false);
      rmSync(downloads);
    });
  },
);
