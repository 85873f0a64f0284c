// A request built as the typed record of the command wrappers, composed by the real
// `compose_episode` command (quorix-invoke, real ffmpeg on clips generated here): the answer has
// the record's fields, `withVoice` a count. Set QUORIX_INVOKE to use another build.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { ffmpeg, INVOKE_PATH, invoke, progressEvents, run } from '../../tests/kits/invokeKit';
import type { ComposeProgress, ComposeRequest, ComposeResult } from './commands';

let work = '';

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'compose-cross-'));
  mkdirSync(join(work, 'home'));
  await ffmpeg(
    ...['-f', 'lavfi', '-i', 'testsrc2=size=360x640:rate=30:duration=2'],
    ...['-f', 'lavfi', '-i', 'sine=frequency=440:duration=2'],
    ...['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest'],
    join(work, 'voiced.mp4'),
  );
  await ffmpeg(
    ...['-f', 'lavfi', '-i', 'smptebars=size=320x180:rate=25:duration=2'],
    ...['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'],
    join(work, 'silent.mp4'),
  );
}, 60_000);

afterAll(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

it('composes an episode from a ComposeRequest through compose_episode', async () => {
  expect(
    existsSync(INVOKE_PATH),
    `quorix-invoke not found at ${INVOKE_PATH} (build it, or set QUORIX_INVOKE)`,
  ).toBe(true);
  const outDir = join(work, '归档');
  const req: ComposeRequest = {
    workTitle: '交叉/测试',
    episodeNo: 3,
    outDir,
    shots: [
      {
        index: 0,
        video: join(work, 'voiced.mp4'),
        keepNativeAudio: true,
        duration: 1.2,
        dialogue: '我们到了',
      },
      { index: 1, video: join(work, 'silent.mp4'), duration: 1 },
      { index: 2, video: null, duration: 0, cardTitle: '第三镜', cardSub: '待生成' },
    ],
    bgm: null,
    aiMark: { mode: 'custom', text: '片方' },
  };
  const r = await invoke('compose_episode', { req }, join(work, 'home'), [work]);
  expect(r.code, `compose_episode failed: ${r.stdout}\n${r.stderr.slice(-2000)}`).toBe(0);

  const result = JSON.parse(r.stdout) as ComposeResult;
  const fields: Array<keyof ComposeResult> = [
    'output',
    'durationSec',
    'segments',
    'withVoice',
    'placeholder',
    'note',
  ];
  expect(Object.keys(result)).toEqual(fields);
  expect(result).toMatchObject({ segments: 3, withVoice: 1, placeholder: 1 });
  expect(Number.isInteger(result.withVoice)).toBe(true);
  expect(result.durationSec).toBeCloseTo(2.7, 6);
  expect(result.note).toContain('文字卡');

  const last = progressEvents(r.stderr).at(-1) as ComposeProgress | undefined;
  expect(last).toMatchObject({ phase: 'done', percent: 100 });

  expect(dirname(result.output)).toBe(join(outDir, '成片'));
  expect(basename(result.output)).toMatch(/^第3集_成片_交叉_测试\.mp4$/);
  const probe = await run('ffprobe', [
    ...['-v', 'error', '-show_entries', 'format=duration:stream=codec_type'],
    ...['-of', 'json', result.output],
  ]);
  const info = JSON.parse(probe.stdout) as {
    format: { duration: string };
    streams: Array<{ codec_type: string }>;
  };
  expect(Number(info.format.duration)).toBeGreaterThan(2.45);
  expect(Number(info.format.duration)).toBeLessThan(2.95);
  expect(info.streams.map((s) => s.codec_type).sort()).toEqual(['audio', 'video']);
}, 300_000);
