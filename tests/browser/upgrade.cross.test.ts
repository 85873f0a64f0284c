// An upgrade through the current build's commands (quorix-invoke), without the window: the homes
// the builds of commits 476b73d and bd68312 left (tests/fixtures/home-<commit>, laid out by
// tests/kits/upgradeHome.ts with their paths rewritten to this test's home) read as they did. The
// archive folders they used (476b73d: the one picked in the folder dialog and the one prepared on
// the data disk; bd68312: the one made in the videos folder) are answered by ensure_archive_root as
// they stand; the works (bd68312's 62 MB one among them), the edit project and the case library
// are listed and read. The window tests beside it (upgrade.desktop.test.ts,
// upgrade-bd68312.desktop.test.ts) show the same in the page, and download and export there.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { INVOKE_PATH, invoke } from '../kits/invokeKit';
import { layOutLastBuild, layOutUpgradeHome } from '../kits/upgradeHome';

/** What a test reads of a laid-out home. */
interface Read {
  /** The archive folders of the earlier build's record, the first the one in force. */
  roots: string[];
  works: string[];
  project: string;
}

// No service answers here: a stored base only has to be a loopback address.
const HOMES: [string, (home: string) => Read][] = [
  [
    '476b73d',
    (home) => {
      const made = layOutUpgradeHome(home, 'http://127.0.0.1:9');
      return { roots: [made.picked, made.prepared], works: made.works, project: made.project };
    },
  ],
  [
    'bd68312',
    (home) => {
      const made = layOutLastBuild(home, `${home}-build`, 9);
      return { roots: [made.archive], works: made.works, project: made.project };
    },
  ],
];

describe.skipIf(!existsSync(INVOKE_PATH)).each(HOMES)(
  'the home of %s read by the current build',
  (_commit, layOut) => {
    let home = '';
    let read: Read;
    beforeAll(() => {
      home = mkdtempSync(join(tmpdir(), 'quorix-upgrade-cross-'));
      read = layOut(home);
    });
    afterAll(() => {
      if (!home) return;
      rmSync(home, { recursive: true, force: true });
      rmSync(`${home}-build`, { recursive: true, force: true });
    });

    /** The answer of one command run in the laid-out home, with its mount table named. */
    async function answer<T>(command: string, args: unknown): Promise<T> {
      const r = await invoke(command, args, home, [], { QUORIX_MOUNT_TABLE: join(home, 'mounts') });
      expect(r.code, `${command}: ${r.stdout.slice(0, 2000)}\n${r.stderr.slice(-2000)}`).toBe(0);
      return JSON.parse(r.stdout) as T;
    }

    it('answers each archive folder of the record as it stands', async () => {
      for (const root of read.roots)
        expect(
          await answer<string>('ensure_archive_root', { current: root }),
          `ensure_archive_root for ${root}`,
        ).toBe(root);
    });

    it('lists and loads the works', async () => {
      const list = await answer<{ id: string; title: string }[]>('list_works', {});
      expect(list.map((w) => w.title).sort()).toEqual([...read.works].sort());
      for (const w of list) expect((await answer<{ id: string }>('load_work', { id: w.id })).id).toBe(w.id);
    });

    it('lists and loads the edit project of 剪辑', async () => {
      const root = read.roots[0];
      const list = await answer<{ name: string }[]>('list_edit_projects', { root });
      expect(list.map((p) => p.name)).toContain(read.project);
      const text = await answer<string>('load_edit_project', { root, name: read.project });
      expect(JSON.parse(text)).toBeTypeOf('object');
    });

    it('reads the case library of 案例库', async () => {
      const text = await answer<string | null>('read_case_library', { root: read.roots[0] });
      expect((JSON.parse(text ?? '{}') as { cases?: unknown[] }).cases?.length).toBeGreaterThan(0);
    });
  },
);
