// The works store in the real desktop window: the test-only entry of the program
// (QUORIX_AUTOMATION_BIN) is started by WebKitWebDriver on a private virtual screen with a
// temporary HOME; the store, bundled for the test, runs in the window's page against the real
// bridge and workspace commands. Skipped when the program is not built.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Work } from './workTypes';

// The test entry of the default build folder when none is named.
const BIN =
  process.env.QUORIX_AUTOMATION_BIN ??
  fileURLToPath(new URL('../../build/quorix-automation', import.meta.url));
const IDENTIFIER = 'com.lanchuanfang.quorix';
const runnable = !!BIN && existsSync(BIN) && spawnSync('which', ['WebKitWebDriver', 'Xvfb']).status === 0;

function sleep(ms: number) {
  return new Promise((r) => setTimeout(r, ms));
}

async function waitFor<T>(what: string, probe: () => Promise<T> | T, limitMs = 60_000): Promise<T> {
  const end = Date.now() + limitMs;
  let last: unknown;
  for (;;) {
    try {
      last = await probe();
      if (last) return last as T;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${String(last)}`);
    await sleep(200);
  }
}

function startChild(argv: string[], env: NodeJS.ProcessEnv): ChildProcess {
  return spawn(argv[0]!, argv.slice(1), { env, stdio: 'ignore', detached: true });
}

function stopChild(child: ChildProcess | undefined): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', () => resolve());
    try {
      process.kill(-child.pid!, 'SIGTERM');
    } catch {
      resolve();
    }
  });
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address() as net.AddressInfo;
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

/** The check module as one classic script (WebDriver runs scripts, not modules). */
async function bundleCheck(): Promise<string> {
  const { build } = await import('vite');
  const out = await build({
    configFile: false,
    logLevel: 'warn',
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      write: false,
      minify: false,
      lib: {
        entry: fileURLToPath(new URL('./desktopPage/worksCheck.ts', import.meta.url)),
        formats: ['iife'],
        name: 'QuorixWorksCheck',
      },
    },
  });
  const result = (Array.isArray(out) ? out[0] : out) as { output: { type: string; code?: string }[] };
  return result.output.find((o) => o.type === 'chunk')!.code!;
}

describe.skipIf(!runnable)('works store on the real desktop shell', () => {
  let screen: ChildProcess | undefined;
  let driver: ChildProcess | undefined;
  let base = '';
  let session = '';
  let home = '';

  async function wd(method: string, url: string, body?: unknown): Promise<unknown> {
    const r = await fetch(`${base}${url}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = (await r.json()) as { value: unknown };
    if (!r.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), 'quorix-works-desktop-'));
    let n = 500 + Math.floor(Math.random() * 300);
    while (existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`)) n++;
    const display = `:${n}`;
    screen = startChild(['Xvfb', display, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], process.env);
    await waitFor('the virtual screen', () => existsSync(`/tmp/.X11-unix/X${n}`), 20_000);
    const env: NodeJS.ProcessEnv = { ...process.env, HOME: home, LANG: 'C.UTF-8', DISPLAY: display };
    for (const k of Object.keys(env)) if (k.startsWith('XDG_') || k === 'WAYLAND_DISPLAY') delete env[k];
    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    driver = startChild(['WebKitWebDriver', `--port=${port}`], env);
    await waitFor('WebKitWebDriver', async () => (await fetch(`${base}/status`)).ok, 30_000);
    const created = (await wd('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: BIN, args: ['--automation'] } } },
    })) as { sessionId: string };
    session = created.sessionId;
    await waitFor('the bridge in the page', async () => {
      const v = await wd('POST', `/session/${session}/execute/sync`, {
        script: `return typeof window.__QUORIX__ === 'object' && document.readyState === 'complete';`,
        args: [],
      });
      return v === true;
    });
  }, 120_000);

  afterAll(async () => {
    if (session) await wd('DELETE', `/session/${session}`).catch(() => undefined);
    await stopChild(driver);
    await stopChild(screen);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it('saves a work into the workspace file, lists it and loads it back', async () => {
    const code = await bundleCheck();
    await wd('POST', `/session/${session}/execute/sync`, { script: `${code}\nreturn true;`, args: [] });

    const work: Work = {
      title: '雨夜重逢',
      id: 'work_desktop-1',
      category: '都市',
      mode: 'drama',
      stage: 'rendering',
      episodes: [
        {
          no: 1,
          title: '第一集',
          hook: '钩子',
          twist: '',
          synopsis: '',
          shots: [
            {
              id: 's1',
              shotNo: 1,
              shotType: '近景',
              cameraMove: '推',
              duration: 5.5,
              description: '雨',
              prompt: 'rain',
              status: 'done',
            },
            {
              id: 's2',
              shotNo: 2,
              shotType: '远景',
              cameraMove: '摇',
              duration: 4,
              description: '',
              prompt: '',
              status: 'pending',
            },
          ],
        },
      ],
      createdAt: '2025-03-07T08:00:00.000Z',
      updatedAt: '',
    };
    const answer = (await wd('POST', `/session/${session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
        window.__worksCheck(arguments[0]).then((v) => done({ value: v }), (e) => done({ error: String(e) }));`,
      args: [work],
    })) as { value?: Record<string, unknown>; error?: string };
    expect(answer.error).toBeUndefined();
    const r = answer.value as {
      saved: boolean;
      listed: Record<string, unknown>[];
      loaded: Work;
      badSaved: boolean;
      pageCopy: string | null;
    };
    expect(r.saved).toBe(true);

    const file = join(home, '.local', 'share', IDENTIFIER, 'workspace', 'work_desktop-1.json');
    const text = readFileSync(file, 'utf8');
    const stored = JSON.parse(text) as Work;
    expect(stored).toEqual({ ...work, updatedAt: stored.updatedAt });
    expect(Date.parse(stored.updatedAt)).toBeGreaterThan(0);
    expect(text.indexOf('"category"')).toBeLessThan(text.indexOf('"title"')); // the workspace sorts keys

    expect(r.listed).toEqual([
      {
        id: 'work_desktop-1',
        title: '雨夜重逢',
        category: '都市',
        stage: 'rendering',
        mode: 'drama',
        episodeCount: 1,
        shotCount: 2,
        doneShotCount: 1,
        createdAt: work.createdAt,
        updatedAt: stored.updatedAt,
      },
    ]);
    expect(r.loaded).toEqual(stored);

    // A work id the workspace refuses is a failed save, and nothing hides in page storage.
    expect(r.badSaved).toBe(false);
    expect(r.pageCopy).toBeNull();
    expect(existsSync(join(home, '.local', 'share', IDENTIFIER, 'escape.json'))).toBe(false);
  }, 120_000);
});
