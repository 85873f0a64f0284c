// The video editor in the real desktop window: a temporary HOME with a data disk of its own, the
// stand-in as the service, real ffmpeg. A three-shot batch arrives as the render-jobs page hands
// it over; the preview plays the media cache's copy; the black head of one shot is diagnosed and
// cut; the timeline is split, reordered, moved and closed up; the project is saved, reopened after
// a reload and exported into the archive folder, and the file is checked frame by frame.

import { describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { screenshot } from '../desktop/desktop_support.mjs';
import { MEDIA_SERVER_SOURCE, desktopShellAvailable, fakeDataDisk, useDesktopShell } from './desktopShell';
import { standinControl } from '../standin/control';
import { bandColour } from '../../service/routes/media';

const SCREEN = { width: 1440, height: 1000 };
const HANDOFF_KEY = 'quorix_edit_handoff';

function ffprobeDuration(file: string): number {
  return Number(
    execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], {
      encoding: 'utf8',
    }).trim(),
  );
}

/** The mean colour of a region of the frame at `t` (fractions of the picture). */
function meanColour(file: string, t: number, crop = 'iw:ih:0:0'): [number, number, number] {
  const out = execFileSync(
    'ffmpeg',
    [
      '-v',
      'error',
      '-ss',
      String(t),
      '-i',
      file,
      '-frames:v',
      '1',
      '-vf',
      `crop=${crop},scale=1:1`,
      '-f',
      'rawvideo',
      '-pix_fmt',
      'rgb24',
      '-',
    ],
    { maxBuffer: 1 << 20 },
  );
  return [out[0]!, out[1]!, out[2]!];
}

const hex = (c: string): [number, number, number] =>
  [0, 2, 4].map((i) => parseInt(c.slice(i, i + 2), 16)) as [number, number, number];
const distance = (a: number[], b: number[]) => Math.max(...a.map((v, i) => Math.abs(v - b[i]!)));

describe.skipIf(!desktopShellAvailable(['ffmpeg', 'ffprobe']))(
  'the video editor in the desktop window',
  { timeout: 300_000 },
  () => {
    let root = '';
    const shell = useDesktopShell({
      name: 'quorix-edit-desktop',
      screen: SCREEN,
      env: (standinUrl) => {
        // A data disk inside the temporary HOME (the program reads this mount table).
        const fake = fakeDataDisk(shell.home);
        root = fake.root;
        const mounts = fake.mounts;
        // The service is the run's base, as ./run.sh gives it: the shell downloads clips from this
        // computer only from the base in force.
        return { QUORIX_MOUNT_TABLE: mounts, QUORIX_API_BASE: standinUrl };
      },
      prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');
       localStorage.setItem('quorix_compliance_version', 'v1.2');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       location.hash = '#/login';`,
    });
    const { inPage, until } = shell;

    const clipState = () =>
      inPage<{ id: string; asset: string; at: number; srcIn: number }[]>(
        `return [...document.querySelectorAll('[data-testid=edit-clip]')].map((e) => ({ id: e.dataset.clipId, asset: e.dataset.assetId, at: Number(e.dataset.at), srcIn: Number(e.dataset.srcIn) }));`,
      );
    const toastSeen = (text: string) =>
      until(
        text,
        `return [...document.querySelectorAll('.el-message')].some((e) => e.innerText.includes(${JSON.stringify(text)}));`,
      );
    const click = (testId: string) => inPage(`document.querySelector('[data-testid=${testId}]').click();`);

    /** Presses a block and drags it by dx pixels through the window's pointer events. */
    const dragBy = (clipId: string, dx: number) =>
      inPage(
        `const el = document.querySelector('[data-clip-id="' + args[0] + '"]');
       el.scrollIntoView({ block: 'center', inline: 'center' });
       const r = el.getBoundingClientRect();
       const x = r.left + Math.min(r.width / 2, 20), y = r.top + r.height / 2;
       const ev = (type, cx) => new PointerEvent(type, { bubbles: true, clientX: cx, clientY: y, button: 0, pointerId: 1, isPrimary: true });
       el.dispatchEvent(ev('pointerdown', x));
       window.dispatchEvent(ev('pointermove', x + Math.sign(args[1]) * 5));
       window.dispatchEvent(ev('pointermove', x + args[1]));
       window.dispatchEvent(ev('pointerup', x + args[1]));`,
        clipId,
        dx,
      );
    const scrubTo = (t: number) =>
      inPage(
        `const tl = document.querySelector('[data-testid=edit-timeline]');
       tl.scrollIntoView({ block: 'center' });
       const origin = tl.getBoundingClientRect().left + tl.clientLeft - tl.scrollLeft;
       const ruler = document.querySelector('[data-testid=edit-ruler]');
       const y = ruler.getBoundingClientRect().top + 5;
       const x = origin + args[0] * Number(tl.dataset.zoom);
       ruler.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, clientX: x, clientY: y, button: 0 }));
       window.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, clientX: x, clientY: y }));`,
        t,
      );
    const zoom = () =>
      inPage<number>(`return Number(document.querySelector('[data-testid=edit-timeline]').dataset.zoom);`);

    it('takes in a batch, diagnoses and cuts a black head, edits, saves, reopens and exports', async () => {
      await until('the sign-in page', `return !!document.querySelector('[data-testid=demo-login]');`);
      await click('demo-login');
      await until(
        'the home page',
        `return location.hash === '#/home' && !!document.querySelector('[data-testid=user-chip]');`,
      );

      // A finished batch of three shots, the first opening with half a second of black.
      const control = standinControl(shell.standin);
      const jobId = await control.seedRenderJob({
        title: '桌面剪辑',
        chapterNo: 1,
        shots: [
          { prompt: '[blackhead:0.5] 开场', seconds: 3 },
          { prompt: '对峙', seconds: 3 },
          { prompt: '收尾', seconds: 2 },
        ],
      });
      const clips = [3, 3, 2].map((seconds, i) => ({
        taskId: `${jobId}:${i}`,
        title: `桌面剪辑 · 镜头${i + 1}`,
        videoUrl: `${shell.standin.url}/media/render/${jobId}/${i}.mp4`,
        seconds,
        chapterNo: 1,
        shotIndex: i + 1,
      }));
      await inPage(
        `sessionStorage.setItem(args[0], args[1]); location.hash = '#/edit';`,
        HANDOFF_KEY,
        JSON.stringify({ clips, label: '桌面剪辑', at: Date.now() }),
      );
      await toastSeen('已把 3 段按镜序接上时间轴');
      expect((await clipState()).map((c) => c.asset)).toEqual(clips.map((c) => c.taskId));

      // The preview plays the cached copy from the shell's media server, and its time advances.
      await until(
        'a local copy in the player',
        `return ${MEDIA_SERVER_SOURCE}.test(document.querySelector('[data-testid=edit-video]').currentSrc);`,
      );
      // A script's click is no user gesture: the window plays sound only after one, so the test mutes.
      await inPage(`document.querySelector('[data-testid=edit-video]').muted = true;`);
      await click('edit-play');
      await until(
        'the player playing',
        `return document.querySelector('[data-testid=edit-video]').currentTime > 0.4;`,
      );
      await click('edit-play');

      // Diagnosis of the first shot: a trimmable black head, cut in one click.
      const first = (await clipState())[0]!;
      await inPage(
        `document.querySelector('[data-clip-id="' + args[0] + '"]').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0 })); window.dispatchEvent(new PointerEvent('pointerup'));`,
        first.id,
      );
      await click('diagnose');
      await until(
        'the verdict',
        `return (document.querySelector('[data-testid=diagnosis-verdict]')?.innerText ?? '').includes('✂ 可裁');`,
      );
      await click('diagnosis-trim');
      await toastSeen('可继续微调后导出');
      const trimmed = (await clipState()).find((c) => c.id === first.id)!;
      expect(trimmed.srcIn).toBeGreaterThan(0.45);
      const lengthA = 3 - trimmed.srcIn;

      // Split the second shot in its middle, put the last shot first, move the last clip away and
      // close the gap again.
      let state = await clipState();
      const b = state[1]!;
      await scrubTo(b.at + 1.5);
      await click('tool-split');
      await until('four clips', `return document.querySelectorAll('[data-testid=edit-clip]').length === 4;`);
      state = await clipState();
      const c = state.find((x) => x.asset === clips[2]!.taskId)!;
      await dragBy(c.id, -c.at * (await zoom()));
      await toastSeen('已按新位置调整顺序');
      state = await clipState();
      expect(state.map((x) => x.asset)).toEqual([
        clips[2]!.taskId,
        clips[0]!.taskId,
        clips[1]!.taskId,
        clips[1]!.taskId,
      ]);
      const last = state[3]!;
      await dragBy(last.id, (await zoom()) * 1);
      await toastSeen('已移动。中间留出的空隙在成片里是黑场');
      expect(
        await inPage<string>(`return document.querySelector('[data-testid=tool-snap]').innerText;`),
      ).toBe('贴齐（1）');
      await click('tool-snap');
      await until(
        'no gap',
        `return document.querySelector('[data-testid=tool-snap]').innerText === '贴齐（0）';`,
      );
      const edited = await clipState();
      const total = 2 + lengthA + 3;
      // The split point is where the pointer pressed the ruler, within a pixel.
      expect(edited[3]!.at).toBeCloseTo(2 + lengthA + 1.5, 1);

      await inPage(
        `document.querySelector('[data-testid=edit-timeline]').scrollIntoView({ block: 'center' }); await new Promise((r) => setTimeout(r, 500));`,
      );
      screenshot(
        shell.win.screen.display,
        SCREEN.width,
        SCREEN.height,
        join(shell.shots, 'edit-timeline.png'),
      );

      // Save into the archive folder; the file holds the document on screen.
      await click('project-save');
      await toastSeen('已保存工程：桌面剪辑');
      const file = join(root, '剪辑', '桌面剪辑', 'edit.json');
      expect(existsSync(file)).toBe(true);
      const text = readFileSync(file, 'utf8');
      const saved = JSON.parse(text) as {
        assets: { id: string; path: string }[];
        tracks: { clips: { id: string; at: number; srcIn: number; assetId: string }[] }[];
      };
      expect(text).toBe(JSON.stringify(saved, null, 2));
      expect(saved.assets.map((a) => a.id)).toEqual(clips.map((x) => x.taskId));
      const savedClips = [...saved.tracks[0]!.clips].sort((x, y) => x.at - y.at);
      expect(savedClips.map((x) => [x.id, x.assetId, x.at, x.srcIn])).toEqual(
        edited.map((x) => [x.id, x.asset, x.at, x.srcIn]),
      );
      expect(
        await inPage<string>(`return document.querySelector('[data-testid=saved-tag]').innerText.trim();`),
      ).toBe('已保存');

      // A reload, then the project from the list.
      await shell.reload();
      // The page opens its newest source by itself after a metadata probe, which a busy machine
      // can make slow; the project is opened from the list without waiting for it (a later
      // opening wins).
      await until(
        'the editor again',
        `return !!document.querySelector('[data-testid=edit-view]') && !!document.querySelector('[data-testid=project-list-open]');`,
      );
      await click('project-list-open');
      await until('the project list', `return !!document.querySelector('[data-project="桌面剪辑"]');`);
      await inPage(`document.querySelector('[data-project="桌面剪辑"] [data-testid=project-open]').click();`);
      await toastSeen('已打开工程：桌面剪辑（4 段）');
      expect(
        await inPage<string>(`return document.querySelector('[data-testid=edit-view]').dataset.shape;`),
      ).toBe('project');
      expect((await clipState()).map((x) => [x.id, x.at, x.srcIn])).toEqual(
        edited.map((x) => [x.id, x.at, x.srcIn]),
      );
      // The handed-over shots were found in the source list under their other name.
      expect(
        await inPage<boolean>(
          `return [...document.querySelectorAll('.el-message')].some((e) => e.innerText.includes('找不到对应作品'));`,
        ),
      ).toBe(false);

      // A project file whose asset points at a file outside the media cache and the archive
      // folder is refused, and the timeline on screen stays.
      const bad = JSON.parse(text) as { assets: { path: string }[] };
      bad.assets[0]!.path = '/etc/passwd';
      mkdirSync(join(root, '剪辑', '坏工程'), { recursive: true });
      writeFileSync(join(root, '剪辑', '坏工程', 'edit.json'), JSON.stringify(bad, null, 2));
      await click('project-list-open');
      await until('the bad project listed', `return !!document.querySelector('[data-project="坏工程"]');`);
      await inPage(`document.querySelector('[data-project="坏工程"] [data-testid=project-open]').click();`);
      await toastSeen(`工程文件有问题：素材「${clips[0]!.taskId}」的地址不能用`);
      expect(
        await inPage<string>(`return document.querySelector('[data-testid=head-title]').innerText;`),
      ).toBe('桌面剪辑');
      expect((await clipState()).map((x) => [x.id, x.at, x.srcIn])).toEqual(
        edited.map((x) => [x.id, x.at, x.srcIn]),
      );

      // Export: the bar rises, then the result.
      await inPage(
        // Every state the bar is drawn in, as the page changes it.
        `window.__seen = [];
         window.__watch = new MutationObserver(() => {
           const m = document.querySelector('[data-testid=export-progress]');
           const t = m ? m.textContent : '';
           if (t && window.__seen[window.__seen.length - 1] !== t) window.__seen.push(t);
         });
         window.__watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`,
      );
      await click('export');
      await toastSeen('导出完成：');
      const seen = await inPage<string[]>(`window.__watch.disconnect(); return window.__seen;`);
      expect(seen[0]).toContain('正在准备渲染…');
      const percents = seen.map((t) => Number(/([\d.]+)%/.exec(t)?.[1] ?? 0));
      expect(Math.max(...percents)).toBeGreaterThan(0);
      const output = await inPage<string>(
        `return document.querySelector('[data-testid=export-path]').innerText;`,
      );
      expect(output.startsWith(join(root, '剪辑') + '/')).toBe(true);
      expect(readdirSync(join(root, '剪辑')).some((n) => n.endsWith('.mp4'))).toBe(true);
      expect(Math.abs(ffprobeDuration(output) - total)).toBeLessThan(0.1);

      // The first frame is not black; each clip shows its shot's band colour, in the edited order.
      expect(Math.max(...meanColour(output, 0))).toBeGreaterThan(40);
      const shotOf = (asset: string) => Number(asset.split(':').pop()) + 1;
      for (let i = 0; i < edited.length; i++) {
        const end = i + 1 < edited.length ? edited[i + 1]!.at : total;
        const mid = (edited[i]!.at + end) / 2;
        const band = meanColour(output, mid, 'iw*0.2:ih*0.05:iw*0.75:ih*0.08');
        expect(
          distance(band, hex(bandColour(shotOf(edited[i]!.asset)))),
          `clip ${i + 1} at ${mid}`,
        ).toBeLessThan(60);
      }
    });
  },
);
