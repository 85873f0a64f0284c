// An upgrade through the current build's commands (quorix-invoke), without the window: the home
// the build of commit 476b73d left (tests/fixtures/home-476b73d, laid out by
// tests/kits/upgradeHome.ts with its paths rewritten to this test's home) reads as it did. The
// archive folder picked in the folder dialog and the one prepared on the data disk are answered
// by ensure_archive_root as they stand; the works, the edit project and the case library are
// listed and read. The window test beside it (upgrade.desktop.test.ts) shows the same in the page.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { INVOKE_PATH, invoke } from '../kits/invokeKit';
import { layOutUpgradeHome, type UpgradeMade } from '../kits/upgradeHome';

let home = '';
let made: UpgradeMade;

beforeAll(() => {
  home = mkdtempSync(join(tmpdir(), 'quorix-upgrade-cross-'));
  // No service answers here: the stored base only has to be a loopback address.
  made = layOutUpgradeHome(home, 'http://127.0.0.1:9');
});
afterAll(() => {
  if (home) rmSync(home, { recursive: true, force: true });
});

/** The answer of one command run in the laid-out home, with its data disk named. */
async function answer<T>(command: string, args: unknown): Promise<T> {
  const r = await invoke(command, args, home, [], { QUORIX_MOUNT_TABLE: join(home, 'mounts') });
  expect(r.code, `${command}: ${r.stdout}\n${r.stderr.slice(-2000)}`).toBe(0);
  return JSON.parse(r.stdout) as T;
}

describe.skipIf(!existsSync(INVOKE_PATH))('the home of 476b73d read by the current build', () => {
  it.each([
    ['picked in the folder dialog', () => made.picked],
    ['prepared on the data disk', () => made.prepared],
  ])('answers the archive folder %s as it stands', async (_what, root) => {
    expect(await answer<string>('ensure_archive_root', { current: root() })).toBe(root());
  });

  it('lists and loads the works', async () => {
    const list = await answer<{ id: string; title: string }[]>('list_works', {});
    expect(list.map((w) => w.title).sort()).toEqual([...made.works].sort());
    for (const w of list) expect((await answer<{ id: string }>('load_work', { id: w.id })).id).toBe(w.id);
  });

  it('lists and loads the edit project of 剪辑', async () => {
    const list = await answer<{ name: string }[]>('list_edit_projects', { root: made.picked });
    expect(list.map((p) => p.name)).toContain(made.project);
    const text = await answer<string>('load_edit_project', { root: made.picked, name: made.project });
    expect(JSON.parse(text)).toBeTypeOf('object');
  });

  it('reads the case library of 案例库', async () => {
    const text = await answer<string | null>('read_case_library', { root: made.picked });
    expect((JSON.parse(text ?? '{}') as { cases?: unknown[] }).cases?.length).toBeGreaterThan(0);
  });
});
