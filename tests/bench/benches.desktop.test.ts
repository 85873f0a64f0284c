// Every bench once at its smallest size (QUORIX_BENCH_SMOKE=1), so that a change that breaks one
// fails the run. Its figures are not judged here: past an aim a bench exits 1, which passes; only
// that it measured is, an exit of 0 or 1 whose last line says whether it was within its aims. One
// that could not measure (exit 2: a run failed or its work was not done) or that ends another way
// fails. The benches that start the program use the build of QUORIX_AUTOMATION_BIN. Also the
// benches' checks of a picture and a sound, on clips made here. Skipped without the built program
// and the tools the benches use.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
const AUTOMATION = process.env.QUORIX_AUTOMATION_BIN ?? join(ROOT, 'build', 'quorix-automation');
const BUILD = dirname(AUTOMATION);
const TOOLS = ['ffmpeg', 'ffprobe', 'Xvfb', 'WebKitWebDriver', 'xwininfo', 'gcc', 'pkg-config', 'curl'];
const runnable =
  existsSync(AUTOMATION) &&
  existsSync(join(BUILD, 'quorix')) &&
  existsSync(join(BUILD, 'quorix-invoke')) &&
  existsSync('/usr/bin/chromium') &&
  spawnSync('which', TOOLS).status === 0;

interface Ran {
  status: number | null;
  signal: string | null;
  out: string;
  err: string;
}

/** Runs FILE with ARGS and ENV added, in a process group of its own (ended whole at LIMIT_MS). */
function run(file: string, args: string[], env: Record<string, string>, limitMs: number): Promise<Ran> {
  return new Promise((done) => {
    const child = spawn(file, args, { cwd: ROOT, env: { ...process.env, ...env }, detached: true });
    let out = '';
    let err = '';
    child.stdout.on('data', (b: Buffer) => (out += b.toString()));
    child.stderr.on('data', (b: Buffer) => (err += b.toString()));
    const limit = setTimeout(() => {
      err += `\n(ended after ${limitMs / 1000} s)`;
      process.kill(-child.pid!, 'SIGKILL');
    }, limitMs);
    child.on('close', (status, signal) => {
      clearTimeout(limit);
      done({ status, signal, out, err });
    });
  });
}

// Each bench (its name in the test's), its arguments (an empty one leaves that argument at its
// smallest size) and what it adds to the environment: the bench that times the edit render has no
// smoke size of its own and is given its shortest length and one run of its main row.
const BENCHES: [string, string, string[], Record<string, string>][] = [
  ['editor-timeline', 'editor-timeline', [], {}],
  ['shot-board', 'shot-board', [], {}],
  ['shot-render', 'shot-render', [], {}],
  ['works-page', 'works-page', [], {}],
  ['novel-import', 'novel-import', [], {}],
  ['standin-store', 'standin-store', [], {}],
  ['render-jobs', 'render-jobs', [], {}],
  ['first-frame', 'first-frame', [], {}],
  ['bundle', 'bundle', [], {}],
  ['chapter-typing', 'chapter-typing', [], {}],
  ['chapter-typing --window', 'chapter-typing', ['--window', '', BUILD], {}],
  ['first-paint', 'first-paint', ['', BUILD], {}],
  ['player-first-frame', 'player-first-frame', ['', BUILD], {}],
  ['media-cache', 'media-cache', ['', BUILD], {}],
  ['diagnose', 'diagnose', [BUILD], {}],
  ['compose', 'compose', [BUILD], {}],
  [
    'render-edl',
    'render-edl',
    [BUILD],
    { QUORIX_BENCH_SECONDS: '10', QUORIX_BENCH_ROWS: 'main', QUORIX_BENCH_RUNS: '1' },
  ],
];

describe.skipIf(!runnable)('the benches, once each at their smallest size', () => {
  it.each(BENCHES)(
    'bench/%s measures',
    async (_label, name, args, env) => {
      const r = await run(join(ROOT, 'bench', name), args, { QUORIX_BENCH_SMOKE: '1', ...env }, 240_000);
      const last = r.out.trim().split('\n').at(-1) ?? '';
      const why = `exit ${r.status ?? r.signal}\n${r.out.slice(-1500)}\n${r.err.slice(-2500)}`;
      expect([0, 1], why).toContain(r.status);
      expect(last, why).toMatch(new RegExp(`^bench/${name}: (within|past) the aim`));
      expect(r.status === 0, why).toBe(last.includes('within the aim'));
    },
    300_000,
  );
});

describe.skipIf(!runnable)("the benches' checks of a picture and a sound", () => {
  let dir = '';
  const clip = (name: string) => join(dir, `${name}.mp4`);
  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), 'quorix-bench-checks-'));
    const make = (name: string, picture: string, sound: string) => {
      const r = spawnSync('ffmpeg', [
        ...['-y', '-hide_banner', '-loglevel', 'error'],
        ...['-f', 'lavfi', '-i', picture, '-f', 'lavfi', '-i', sound],
        ...[
          '-c:v',
          'libx264',
          '-preset',
          'ultrafast',
          '-pix_fmt',
          'yuv420p',
          '-c:a',
          'aac',
          '-shortest',
          clip(name),
        ],
      ]);
      if (r.status !== 0) throw new Error(`${name}: ${r.stderr}`);
    };
    make('moving', 'testsrc2=s=320x240:r=30:d=2', 'sine=f=440:d=2');
    make('other', 'testsrc2=s=320x240:r=30:d=2,hue=h=120,vflip', 'sine=f=440:d=2');
    make('black', 'color=c=black:s=320x240:r=30:d=2', 'anullsrc=r=44100:cl=stereo:d=2');
  });
  afterAll(() => {
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  // The bench's shell function CALL (of bench/paired.sh) on the clips: whether it held.
  const holds = (call: string) =>
    spawnSync('bash', ['-c', `source bench/paired.sh && ${call}`], {
      cwd: ROOT,
      env: { ...process.env, CLIPS: dir },
      encoding: 'utf8',
    }).status === 0;

  it.each([
    [
      'the same frame of the same clip',
      'same_picture a "$CLIPS/moving.mp4" 1.0 null "$CLIPS/moving.mp4" 1.0 null',
      true,
    ],
    [
      'the frame next to it',
      'same_picture a "$CLIPS/moving.mp4" 1.0 null "$CLIPS/moving.mp4" 1.0334 null',
      true,
    ],
    ['another picture', 'same_picture a "$CLIPS/moving.mp4" 1.0 null "$CLIPS/other.mp4" 1.0 null', false],
    ['a black picture', 'same_picture a "$CLIPS/black.mp4" 1.0 null "$CLIPS/moving.mp4" 1.0 null', false],
    [
      'a frame past the end',
      'same_picture a "$CLIPS/moving.mp4" 5.0 null "$CLIPS/moving.mp4" 1.0 null',
      false,
    ],
    ['a tone', 'sounds_at a "$CLIPS/moving.mp4" 0.5 1', true],
    ['silence', 'sounds_at a "$CLIPS/black.mp4" 0.5 1', false],
  ])('%s (%s): holds %s', (_what, call, held) => {
    expect(holds(call)).toBe(held);
  });
});
