// The works store in the real desktop window: the test-only entry of the program
// (QUORIX_AUTOMATION_BIN) is started by WebKitWebDriver on a private virtual screen with a
// temporary HOME; the store, bundled for the test, runs in the window's page against the real
// bridge and workspace commands. Skipped when the program is not built.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { appDirs, openWindow, tempHome, type DesktopWindow } from '../desktop/desktop_support.mjs';
import type { Work } from '../../web/stores/workTypes';

// The test entry of the default build folder when none is named.
const BIN =
  process.env.QUORIX_AUTOMATION_BIN ??
  fileURLToPath(new URL('../../build/quorix-automation', import.meta.url));
const runnable =
  !!BIN && existsSync(BIN) && spawnSync('which', ['WebKitWebDriver', 'Xvfb', 'xwininfo']).status === 0;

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
        entry: fileURLToPath(new URL('./works-desktop-page/worksCheck.ts', import.meta.url)),
        formats: ['iife'],
        name: 'QuorixWorksCheck',
      },
    },
  });
  const result = (Array.isArray(out) ? out[0] : out) as { output: { type: string; code?: string }[] };
  return result.output.find((o) => o.type === 'chunk')!.code!;
}

describe.skipIf(!runnable)('works store on the real desktop shell', () => {
  let win: DesktopWindow | undefined;
  let home = '';
  let code = '';

  // The check is bundled while the window opens, before the test (a build inside the test made it
  // run out of time on a loaded machine).
  beforeAll(async () => {
    home = tempHome('quorix-works-desktop-');
    const opening = openWindow(BIN, { home, width: 1600, height: 1000 }).then((w) => (win = w));
    code = await bundleCheck();
    await opening;
  }, 180_000);

  afterAll(async () => {
    await win?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it('saves a work into the workspace file, lists it and loads it back', async () => {
    await win!.driver.execute(`${code}\nreturn true;`);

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
    const answer = await win!.driver.page(`return await window.__worksCheck(args[0]);`, work);
    expect(answer.error).toBeUndefined();
    const r = answer.value as {
      saved: boolean;
      listed: Record<string, unknown>[];
      loaded: Work;
      badSaved: boolean;
      pageCopy: string | null;
    };
    expect(r.saved).toBe(true);

    const file = join(appDirs(home).workspace, 'work_desktop-1.json');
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
    expect(existsSync(join(appDirs(home).data, 'escape.json'))).toBe(false);
  }, 120_000);
});
