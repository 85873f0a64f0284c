// The render-jobs page in the real desktop window (the program's test entry, QUORIX_AUTOMATION_BIN,
// driven through WebKitWebDriver with a temporary HOME and a data disk of its own) against the
// stand-in service: finished shots land in the archive folder by themselves, byte for byte, three
// jobs a pass and never a job older than 36 hours; the player plays a local copy and seeks. The
// clips are downloaded by the shell itself (its user agent is in the stand-in's log), not by the page.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { appDirs } from '../desktop/desktop_support.mjs';
import {
  MEDIA_SERVER_SOURCE,
  desktopShellAvailable,
  fakeDataDisk,
  filesUnder,
  useDesktopShell,
} from './desktopShell';
import { standinControl } from '../standin/control';
import { chapterThreeJob, signedMember, type Member } from '../standin/member';
import { mediaCacheKey } from '../../web/archive/mediaCache';

const LIST = '/api/v1/render/jobs';

/** A data disk inside the home folder, in a mount table the program reads instead of the system's. */
function dataDisk(home: string): { env: Record<string, string>; root: string } {
  const { mounts, root } = fakeDataDisk(home);
  return { env: { QUORIX_MOUNT_TABLE: mounts }, root };
}

async function until<T>(what: string, probe: () => T | Promise<T>, ms = 60_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

describe.skipIf(!desktopShellAvailable())(
  'render-jobs page in the desktop window',
  { timeout: 240_000 },
  () => {
    let root = '';
    const shell = useDesktopShell({
      name: 'quorix-render-jobs-desktop',
      screen: { width: 1366, height: 868 },
      env: (standinUrl) => {
        const disk = dataDisk(shell.home);
        root = disk.root;
        return { ...disk.env, QUORIX_API_BASE: standinUrl };
      },
      prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');
       localStorage.setItem('quorix_compliance_version', 'v1.2');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       location.hash = '#/login';`,
    });
    const { inPage } = shell;
    let member: Member;

    async function createJob(prompt: string): Promise<string> {
      const r = await member.data<{ jobId: string }>(
        'POST',
        LIST,
        chapterThreeJob([{ index: 0, shotId: 's0', prompt, duration: 5 }]),
      );
      for (let i = 0; i < 10; i++) {
        const j = await member.data<{ status: string }>('GET', `${LIST}/${r.jobId}`);
        if (j.status === 'done') return r.jobId;
      }
      throw new Error('job did not finish');
    }

    const mediaReads = (jobId: string) =>
      shell.standin
        .requestLog()
        .filter((e) => e.method === 'GET' && e.path.startsWith(`/media/render/${jobId}/`));

    it('saves finished shots into the archive folder by themselves, three jobs a pass, none older than 36 h', async () => {
      await shell.until('the sign-in page', `return !!document.querySelector('[data-testid=demo-login]');`);
      await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
      await shell.until('the main layout', `return !!document.querySelector('[data-testid=user-chip]');`);
      member = await signedMember(shell.standin, 'demo');

      const old = await createJob('旧的一批');
      await standinControl(shell.standin).setJobCreatedAt(old, Date.now() - 37 * 3_600_000);
      const young: string[] = [];
      for (const p of ['雨', '伞', '灯', '街']) young.push(await createJob(p));
      // The list is newest first: the last three made are the first pass.
      const firstPass = young.slice(1).reverse();
      const fourth = young[0]!;

      shell.standin.clearLog();
      await inPage(`location.hash = '#/jobs';`);
      const videos = path.join(root, '视频');
      await until('three saved shots', () => filesUnder(videos).length === 3);
      // The next pass is 30 s away (no job is live): the fourth job waits for it.
      expect(mediaReads(fourth)).toHaveLength(0);
      for (const id of firstPass) expect(mediaReads(id).length).toBeGreaterThan(0);
      await until('the fourth saved shot', () => filesUnder(videos).length === 4, 60_000);
      // The clips were downloaded by the shell itself, not fetched by the page.
      const reads = young.flatMap(mediaReads);
      expect(reads.length).toBeGreaterThanOrEqual(4);
      expect(reads.map((e) => e.userAgent.split('/')[0])).toEqual(reads.map(() => 'Quorix'));

      const marks = await inPage<Record<string, { dir: string; file: string }>>(
        `return JSON.parse(localStorage.getItem('quorix_shot_archived_v1') || '{}');`,
      );
      expect(Object.keys(marks).sort()).toEqual(young.map((id) => `${id}:0`).sort());
      const folders = fs.readdirSync(videos);
      expect(folders).toHaveLength(1);
      // One folder a chapter, named by the book and the chapter, as the shot studio names it.
      expect(folders[0]).toMatch(/^雨夜 · 重逢_\d{4}-\d{2}-\d{2}$/);
      // Four shots of one chapter on one day: four files, none written over another.
      expect(new Set(Object.values(marks).map((m) => m.file)).size).toBe(4);
      for (const id of young) {
        const m = marks[`${id}:0`]!;
        expect(path.dirname(m.file)).toBe(path.join(videos, folders[0]!));
        const served = Buffer.from(
          await (await fetch(`${shell.standin.url}/media/render/${id}/0.mp4`)).arrayBuffer(),
        );
        expect(fs.readFileSync(m.file).equals(served)).toBe(true);
      }
      expect(mediaReads(old)).toHaveLength(0);
      expect(marks[`${old}:0`]).toBeUndefined();
    });

    it("plays a shot from a local copy on the shell's media server and seeks in it", async () => {
      const jobId = (await member.data<{ list: { jobId: string }[] }>('GET', `${LIST}?limit=1`)).list[0]!
        .jobId;
      await inPage(`document.querySelector('[data-group-key="雨夜#3"] .job-group__toggle').click();`);
      await shell.until('the job card', `return !!document.querySelector('[data-job-id="${jobId}"]');`);
      await inPage(
        `[...document.querySelectorAll('[data-job-id="${jobId}"] button')].find((b) => b.textContent.trim() === '逐镜').click();`,
      );
      await shell.until(
        'the shot list',
        `return !![...document.querySelectorAll('[data-job-id="${jobId}"] [data-testid=job-shot] button')].find((b) => b.textContent.trim() === '播放');`,
      );
      await inPage(
        `[...document.querySelectorAll('[data-job-id="${jobId}"] [data-testid=job-shot] button')].find((b) => b.textContent.trim() === '播放').click();`,
      );
      // The player's source is the shell's media server, answered at once: it draws a frame of the
      // clip, plays and seeks.
      await shell.until(
        'a local copy from the media server',
        `const v = document.querySelector('[data-testid=job-preview] video'); return !!v && ${MEDIA_SERVER_SOURCE}.test(v.currentSrc);`,
      );
      // Each step is a look at the player's state, not a wait on one of its events: a step that
      // does not come names the state the player stood in (its ready and network states, paused,
      // its time), so a stall says where it was.
      const VIDEO = `document.querySelector('[data-testid=job-preview] video')`;
      type Played = {
        src: string;
        width: number;
        height: number;
        duration: number;
        time: number;
        paused: boolean;
        ready: number;
        network: number;
        seeking: boolean;
        error: number | null;
        loaded: number;
      };
      const look = () =>
        inPage<Played>(`const v = ${VIDEO};
        return { src: v.currentSrc, width: v.videoWidth, height: v.videoHeight, duration: v.duration,
          time: v.currentTime, paused: v.paused, ready: v.readyState, network: v.networkState,
          seeking: v.seeking, error: v.error && v.error.code,
          loaded: v.buffered.length ? v.buffered.end(v.buffered.length - 1) : 0 };`);
      let last: Played | undefined;
      const step = async (what: string, done: (p: Played) => boolean | Promise<boolean>) => {
        try {
          const reached = await shell.waitFor(what, async () => {
            last = await look();
            if (last.error !== null) throw new Error(`media error ${last.error}`);
            return (await done(last)) && last;
          });
          return reached as Played;
        } catch (e) {
          if (e instanceof Error) e.message += `; the player: ${JSON.stringify(last)}`;
          throw e;
        }
      };
      await inPage(`${VIDEO}.muted = true;`);
      await step('the first frame', (p) => p.ready >= 2 && p.width > 0);
      await inPage(`const v = ${VIDEO}; if (v.paused) void v.play().catch(() => {});`);
      // On a busy machine the web engine's download buffering can take a late report of the
      // download for a new one as it starts to play, and wait on it for good with the whole clip
      // loaded (not paused, its data short of the next frame, all of it buffered); neither a seek
      // nor a pause ends that wait. The player is loaded once more then (from the media server
      // again), and the clip must play after it.
      let nudges = 0;
      const playing = await step('the clip playing', async (p) => {
        if (!p.paused && p.ready >= 3) return true;
        if (!p.paused && p.ready === 2 && p.loaded >= p.duration - 0.05) {
          nudges++;
          await inPage(`const v = ${VIDEO}; v.load(); void v.play().catch(() => {});`);
        }
        return false;
      });
      if (nudges) console.log(`the player waited on its finished download: loaded ${nudges} more times`);
      await step('the clip moving on', (p) => p.time > playing.time + 0.2);
      // Paused first, so the time it reached is the seek's and not a second of play past it.
      await inPage(`const v = ${VIDEO}; v.pause(); v.currentTime = 3;`);
      const played = await step('the seek to 3 s', (p) => !p.seeking && Math.abs(p.time - 3) < 0.5);
      expect(played.error).toBeNull();
      expect(played.width).toBeGreaterThan(0);
      expect(played.height).toBeGreaterThan(0);
      expect(played.duration).toBeGreaterThan(4.5);
      expect(Math.abs(played.time - 3)).toBeLessThan(0.5);
      const cache = appDirs(shell.home).mediaCache;
      const served = decodeURIComponent(played.src.split('/').pop()!);
      expect(path.dirname(served)).toBe(cache);
      const cached = fs.readdirSync(cache);
      expect(cached.some((n) => n.startsWith(`${jobId}-`) || n.startsWith(jobId))).toBe(true);
    });

    it('drops a cached copy the player cannot decode, fetches it again and plays it', async () => {
      const jobs = (await member.data<{ list: { jobId: string }[] }>('GET', `${LIST}?limit=2`)).list;
      const jobId = jobs[1]!.jobId;
      const cache = appDirs(shell.home).mediaCache;
      fs.mkdirSync(cache, { recursive: true });
      const broken = path.join(cache, `${mediaCacheKey(`${jobId}:0`)}.mp4`);
      fs.writeFileSync(broken, Buffer.alloc(4096, 7));
      await inPage(`document.querySelector('[data-testid=job-preview] .dialog-close').click();`);
      await inPage(
        `[...document.querySelectorAll('[data-job-id="${jobId}"] button')].find((b) => b.textContent.trim() === '逐镜').click();`,
      );
      await shell.until(
        'the shot list',
        `return !![...document.querySelectorAll('[data-job-id="${jobId}"] [data-testid=job-shot] button')].find((b) => b.textContent.trim() === '播放');`,
      );
      await inPage(
        `[...document.querySelectorAll('[data-job-id="${jobId}"] [data-testid=job-shot] button')].find((b) => b.textContent.trim() === '播放').click();`,
      );
      await until(
        'the broken copy replaced',
        () => fs.existsSync(broken) && fs.statSync(broken).size !== 4096,
      );
      await shell.until(
        'a fresh local copy playing',
        `const v = document.querySelector('[data-testid=job-preview] video'); return !!v && ${MEDIA_SERVER_SOURCE}.test(v.src) && v.readyState >= 1;`,
      );
      expect(mediaReads(jobId).at(-1)?.userAgent).toMatch(/^Quorix\//);
      const served = Buffer.from(
        await (await fetch(`${shell.standin.url}/media/render/${jobId}/0.mp4`)).arrayBuffer(),
      );
      expect(fs.readFileSync(broken).equals(served)).toBe(true);
    });
  },
);
