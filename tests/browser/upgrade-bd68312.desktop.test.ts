// An upgrade from the build of commit bd68312 in the real desktop window, with real ffmpeg: what
// that build left after a short real use (tests/fixtures/home-bd68312, remade by its make.mjs: a
// home, and the build folder its ./run.sh kept the local service's state in) is laid out for this
// run (tests/kits/upgradeHome.ts; the service's kept port and the base saved on 系统设置 moved
// together to a port free here), the local service started as ./run.sh starts it (its own
// start_local_service, which moves build/local-service into the state folder and listens on the
// kept port), and the current program's test entry started on that home for the first time,
// without a base of the run: the saved base is the one in force, as the earlier build left it
// (api_base.json without "trusted"). The shell asks about it at the start and the user answers
// 信任; after that every download and export of the upgraded user works on it: 「下载到本机」 in
// the shot studio (of a clip the earlier build's service kept) and 合成成片, 作品库 → 下载, and the
// editor's export of a shot whose clip is only on the service (a web input of that base) and of
// the saved edit project (its clip in the media cache). The same rows fail with the refusals of an
// unconfirmed base when the question is answered 不信任. Still signed in, the balance, the works
// (the 62 MB one among them) and 出片任务's batches are what the earlier build left.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { appDirs, freePort } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable } from './desktopShell';
import { durationOf, useUpgradedShell } from './upgradeShell';
import { LAST_BUILD_FIXTURE, layOutLastBuild } from '../kits/upgradeHome';

const TRUSTED_NOTE = '这是本机或局域网的地址，您已在程序的对话框里确认信任它：下载和剪辑会读取它。';

interface Probe {
  streams: { codec_type: string; codec_name: string; width?: number; height?: number }[];
}
const streamsOf = (file: string) =>
  (
    JSON.parse(
      execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', file], { encoding: 'utf8' }),
    ) as Probe
  ).streams;

describe.skipIf(!desktopShellAvailable(['ffmpeg', 'ffprobe']))(
  'the first start after an upgrade from bd68312',
  { timeout: 240_000 },
  () => {
    const { shell, build, the, stateFolder, movedLine, onPage, toastSeen, openProject, exportShown } =
      useUpgradedShell('quorix-upgrade-bd68312', async (home, build) =>
        layOutLastBuild(home, build, await freePort()),
      );
    const { inPage, until } = shell;
    const bytesOf = async (path: string) =>
      Buffer.from(await (await fetch(shell.service.url + path)).arrayBuffer());

    it("takes the local service's state from build/local-service into the state folder, on its kept port", async () => {
      const { base, service } = the();
      const moved = join(stateFolder(), 'local-service');
      expect(service.said()).toContain(movedLine());
      expect(existsSync(join(build, 'local-service'))).toBe(false);
      expect(service.url).toBe(base);
      expect(readFileSync(join(moved, 'server-key.json'), 'utf8')).toBe(
        readFileSync(join(LAST_BUILD_FIXTURE, 'build', 'local-service', 'server-key.json'), 'utf8'),
      );
      expect(service.secretFile).toBe(join(moved, 'control-secret'));
    });

    it('asked at the start about the base saved on 系统设置, and keeps the answer 信任', async () => {
      const { base } = the();
      expect(shell.said()).toContain(`询问是否信任本机/局域网地址`);
      expect(JSON.parse(readFileSync(join(stateFolder(), 'api_base.json'), 'utf8'))).toEqual({
        base,
        trusted: true,
      });
      expect(await inPage(`return window.__QUORIX__.apiBase;`)).toMatchObject({ base, source: 'saved' });
      // The page was told the answer.
      await onPage(
        '#/settings',
        'the settings page',
        `return !!document.querySelector('[data-testid=api-base]');`,
      );
      await until(
        'the note of a trusted base',
        `return document.querySelector('[data-testid=local-base-note]')?.innerText === ${JSON.stringify(TRUSTED_NOTE)};`,
      );
    });

    it('is still signed in on the session the service kept, with the balance after the charges', async () => {
      await onPage(
        '#/home',
        'the home page',
        `return location.hash === '#/home' && !document.querySelector('.el-message-box');`,
      );
      // The balance the service kept after the earlier build's renders.
      const { balance: kept } = the();
      expect(kept).toBeLessThan(2000);
      const balance = kept.toLocaleString('en-US');
      await until(
        'the balance',
        `return (document.querySelector('[data-testid=balance-chip]')?.innerText || '').includes(${JSON.stringify(balance)});`,
      );
      expect(
        await inPage<string>(`return document.querySelector('[data-testid=user-chip]').innerText;`),
      ).toContain('体验用户（示例）');
    });

    it('lists the works on the home page, the 62 MB one too, and loads that one', async () => {
      const { works, largeWork } = the();
      expect(readFileSync(join(appDirs(shell.home).workspace, `${largeWork.id}.json`)).length).toBe(
        largeWork.bytes,
      );
      await onPage(
        '#/home',
        'the works',
        `const names = [...document.querySelectorAll('.hm-work b')].map((b) => b.innerText.trim());
         return ${JSON.stringify(works)}.every((t) => names.includes(t));`,
      );
      const loaded = await inPage<{ id: string; episodes: number; shots: number }>(
        `const w = await window.__QUORIX__.invoke('load_work', { id: args[0] });
         return { id: w.id, episodes: w.episodes.length, shots: w.episodes.reduce((n, e) => n + e.shots.length, 0) };`,
        largeWork.id,
      );
      const { recipe } = largeWork;
      expect(loaded).toEqual({
        id: largeWork.id,
        episodes: recipe.episodes,
        shots: recipe.episodes * recipe.shots,
      });
    });

    it("fetches chapter 2's clip from the saved base with 「下载到本机」, and composes the episode with ffmpeg", async () => {
      const { bookId, bookTitle, archive } = the();
      await onPage(
        `#/shots?book=${bookId}&chapter=2`,
        'the board of chapter 2',
        `return (document.querySelector('[data-testid=board-pager]')?.textContent || '').includes('共 1 镜');`,
      );
      await inPage(`document.querySelector('[data-testid=episode-refresh]').click();`);
      await until(
        'the clip on the service only',
        `return (document.querySelector('[data-testid=episode-cached]')?.textContent || '').includes('已缓存 0/1');`,
      );
      await until(
        'download enabled',
        `return !document.querySelector('[data-testid=episode-download]').disabled;`,
      );
      await inPage(`document.querySelector('[data-testid=episode-download]').click();`);
      await until(
        'the clip cached',
        `return (document.querySelector('[data-testid=episode-cached]')?.textContent || '').includes('已缓存 1/1');`,
      );
      const cached = readdirSync(appDirs(shell.home).mediaCache).filter((f) => f.startsWith('rj-2-'));
      expect(cached).toHaveLength(1);
      expect(
        readFileSync(join(appDirs(shell.home).mediaCache, cached[0]!)).equals(
          await bytesOf('/media/render/rj-2/0.mp4'),
        ),
      ).toBe(true);

      await until(
        'compose enabled',
        `return !document.querySelector('[data-testid=episode-compose]').disabled;`,
      );
      await inPage(`document.querySelector('[data-testid=episode-compose]').click();`);
      await until('the episode', `return !!document.querySelector('[data-testid=episode-output]');`);
      const out = join(archive, '成片', `第2集_成片_${bookTitle}.mp4`);
      const streams = streamsOf(out);
      const video = streams.find((s) => s.codec_type === 'video')!;
      expect([video.codec_name, video.width, video.height]).toEqual(['h264', 1080, 1920]);
      expect(streams.find((s) => s.codec_type === 'audio')?.codec_name).toBe('aac');
      expect(durationOf(out)).toBeGreaterThan(1.5);
    });

    it('saves a rendered shot into Downloads from 作品库 → 下载', async () => {
      const downloads = join(shell.home, 'Downloads');
      await onPage(
        '#/works',
        "chapter 1's shot",
        `return !!document.querySelector('[data-testid=work-row][data-task="rj-1-0"] [data-testid=work-download]');`,
      );
      await inPage(
        `document.querySelector('[data-testid=work-row][data-task="rj-1-0"] [data-testid=work-download]').click();`,
      );
      await toastSeen('已保存到');
      const saved = readdirSync(downloads).filter((f) => f.endsWith('.mp4'));
      expect(saved).toHaveLength(1);
      expect(readFileSync(join(downloads, saved[0]!)).equals(await bytesOf('/media/render/rj-1/0.mp4'))).toBe(
        true,
      );
    });

    // Chapter 3's shot is picked in the editor's list of sources; the project is opened from its
    // list of projects.
    const openChapter3 = async () => {
      await onPage(
        '#/edit',
        'the sources',
        `return !!document.querySelector('[data-testid=source-select]');`,
      );
      await until(
        "chapter 3's shot in the editor",
        `if ((document.querySelector('[data-testid=head-title]')?.innerText || '').includes('渡口'))
           return document.querySelectorAll('[data-testid=edit-clip]').length === 1;
         const item = [...document.querySelectorAll('.el-select-dropdown__item')].find((e) => e.innerText.includes('渡口'));
         if (item) item.click();
         else document.querySelector('[data-testid=source-select] .el-select__wrapper')?.click();
         return false;`,
      );
    };
    it.each([
      ["chapter 3's shot, its clip on the service only (a web input of the saved base)", openChapter3],
      ['the edit project saved in 剪辑, its clip in the media cache', () => openProject(the().project)],
    ])('exports %s with ffmpeg', async (_what, open) => {
      await open();
      const output = await exportShown();
      expect(output.startsWith(join(the().archive, '剪辑') + '/')).toBe(true);
      expect(streamsOf(output).find((s) => s.codec_type === 'video')?.codec_name).toBe('h264');
      expect(Math.abs(durationOf(output) - 2)).toBeLessThan(0.1);
    });

    it('lists on 出片任务 the batches of the three chapters the service kept', async () => {
      await onPage('#/jobs', 'the groups', `return !!document.querySelector('[data-group-key="雾城#3"]');`);
      for (const no of [1, 2, 3])
        await until(
          `the batch of chapter ${no}`,
          `const toggle = document.querySelector('[data-group-key="雾城#${no}"] .job-group__toggle');
           if (toggle?.getAttribute('aria-expanded') === 'false') toggle.click();
           return !!document.querySelector('[data-job-id="rj-${no}"]');`,
        );
    });
  },
);
