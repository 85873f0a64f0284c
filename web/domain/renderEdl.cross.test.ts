// One document made with the editor's own operations, rendered by the real `render_edl` command
// (quorix-invoke, real ffmpeg on clips generated here). Set QUORIX_INVOKE to use another build.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import {
  ffmpeg,
  INVOKE_PATH as invokePath,
  invoke,
  progressEvents,
  run,
  type Run,
} from '../../tests/kits/invokeKit';
import { validateEdl, type Edl } from './edl';
import {
  appendSource,
  deleteClips,
  edlFromSource,
  moveClip,
  moveOrReorderClip,
  setClipFilter,
  setClipSpeed,
  setClipText,
  setTransition,
  splitClip,
} from './edlOps';
import { buildRenderEdlRequest, type RenderEdlRequest } from './renderPlan';

const NOT_REGISTERED = 'Command render_edl not found';

let work = '';

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'edl-cross-'));
  mkdirSync(join(work, 'home'));
  // A portrait clip with sound, and a landscape one without (padded, given silence).
  await ffmpeg(
    ...['-f', 'lavfi', '-i', 'testsrc2=size=360x640:rate=30:duration=4'],
    ...['-f', 'lavfi', '-i', 'sine=frequency=440:duration=4'],
    ...['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest'],
    join(work, 'shot 1.mp4'),
  );
  await ffmpeg(
    ...['-f', 'lavfi', '-i', 'smptebars=size=320x180:rate=25:duration=3'],
    ...['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'],
    join(work, 'shot-2.mp4'),
  );
}, 60_000);

afterAll(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

/** Opens, merges and edits the way the editor page does. */
function buildDocument(): Edl {
  let d = edlFromSource({
    taskId: 'job-1:0',
    title: '镜头1',
    seconds: 4,
    localVideoUrl: join(work, 'shot 1.mp4'),
    shots: [{ duration: 1 }, { duration: 1.5 }, { duration: 1.5 }],
  });
  d = appendSource(d, 'v1', {
    taskId: 'job-1:1',
    title: '镜头2',
    seconds: 3,
    localVideoUrl: join(work, 'shot-2.mp4'),
  });
  d = deleteClips(d, 'v1', ['c1']); // the first second becomes a leading gap
  d = setClipSpeed(d, 'v1', 'c2', 2);
  d = setClipFilter(d, 'v1', 'c2', 'warm');
  d = setClipText(d, 'v1', 'c3', '我们到了');
  d = splitClip(d, 'v1', 'job-1:1-1', 1.5);
  d = setTransition(d, 'v1', 'job-1:1-1', 'fade', 0.4);
  d = setTransition(d, 'v1', 'job-1:1-1b', 'wipe', 0.3);
  d = moveOrReorderClip(d, 'v1', 'job-1:1-1b', 6.5); // leaves an inner gap
  return d;
}

/** Runs `render_edl` on the request with a private home; skips the test when the build lacks it. */
async function renderEdl(req: RenderEdlRequest, ctx: { skip: (note: string) => never }): Promise<Run> {
  expect(
    existsSync(invokePath),
    `quorix-invoke not found at ${invokePath} (build it, or set QUORIX_INVOKE)`,
  ).toBe(true);
  const r = await invoke('render_edl', { req }, join(work, 'home'), [work]);
  if (r.code !== 0 && r.stdout.trim() === NOT_REGISTERED) {
    ctx.skip(
      `render_edl is not registered in ${invokePath} yet ("${NOT_REGISTERED}"); the render was not tried`,
    );
  }
  expect(r.stdout.trim(), r.stderr.slice(-2000)).not.toMatch(/时间轴|剪辑表自相矛盾/);
  expect(r.code, `render_edl failed: ${r.stdout}\n${r.stderr.slice(-2000)}`).toBe(0);
  return r;
}

it('renders a document built by the editor operations through render_edl', async (ctx) => {
  const d = buildDocument();
  expect(validateEdl(d)).toEqual([]);
  const outDir = join(work, '归档');
  const req = buildRenderEdlRequest(d, {
    title: '交叉/测试',
    outDir,
    globalMark: { mode: 'custom', text: '片方' },
  });
  expect(req.segments).toHaveLength(4);
  expect(req.fillers).toHaveLength(2);
  expect(req.totalDur).toBeCloseTo(8, 9);

  const r = await renderEdl(req, ctx);

  const result = JSON.parse(r.stdout) as Record<string, unknown>;
  expect(Object.keys(result)).toEqual(['output', 'durationSec', 'segments', 'fillers', 'note']);
  expect(result).toMatchObject({ segments: 4, fillers: 2 });
  expect(result.durationSec).toBeCloseTo(req.totalDur, 6);
  expect(result.note).toContain('2 处空隙已用黑场填充');
  expect(result.note).toContain('wipe');

  const phases = progressEvents(r.stderr);
  expect(phases.at(-1)).toMatchObject({ phase: 'done', percent: 100 });

  const output = String(result.output);
  expect(dirname(output)).toBe(join(outDir, '剪辑'));
  expect(basename(output)).toMatch(/^交叉_测试_剪辑_[0-9a-f]{8}\.mp4$/);
  expect(existsSync(output)).toBe(true);

  const probe = await run('ffprobe', [
    ...['-v', 'error', '-show_entries', 'format=duration:stream=codec_type,width,height'],
    ...['-of', 'json', output],
  ]);
  const info = JSON.parse(probe.stdout) as {
    format: { duration: string };
    streams: Array<{ codec_type: string; width?: number; height?: number }>;
  };
  expect(Number(info.format.duration)).toBeGreaterThan(req.totalDur - 0.25);
  expect(Number(info.format.duration)).toBeLessThan(req.totalDur + 0.25);
  expect(info.streams.find((s) => s.codec_type === 'video')).toMatchObject({ width: 1080, height: 1920 });
  expect(info.streams.some((s) => s.codec_type === 'audio')).toBe(true);
}, 300_000);

it('renders a gap shorter than one frame without lengthening the edit', async (ctx) => {
  let d = edlFromSource({
    taskId: 'job-2:0',
    title: '镜头1',
    seconds: 4,
    localVideoUrl: join(work, 'shot 1.mp4'),
    shots: [{ duration: 2 }, { duration: 2 }],
  });
  d = moveClip(d, 'v1', 'c2', 2.01);
  const req = buildRenderEdlRequest(d, { title: '细缝', outDir: join(work, '归档') });
  expect(req.fillers).toEqual([]);
  const r = await renderEdl(req, ctx);
  const output = String((JSON.parse(r.stdout) as { output: string }).output);
  const probe = await run('ffprobe', [
    ...['-v', 'error', '-select_streams', 'v:0', '-count_frames'],
    ...['-show_entries', 'stream=nb_read_frames', '-of', 'csv=p=0', output],
  ]);
  // 4.01 s at 30 frames a second; each piece rounds to whole frames.
  expect(Math.abs(Number(probe.stdout.trim()) - req.totalDur * 30)).toBeLessThan(1);
}, 300_000);
