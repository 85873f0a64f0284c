// The export failures the page shows for what the real `render_edl` command (quorix-invoke)
// answers to a request whose timeline does not add up (an overlap, an undeclared gap, a total
// that differs from its parts), that would write outside the folders it may, or whose frame rate
// is out of bounds. Set QUORIX_INVOKE to use another build.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { INVOKE_PATH, invoke } from '../../../tests/kits/invokeKit';
import type { RenderEdlRequest } from '../../desktop/commands';
import { exportErrorText } from './outputTexts';

// Made when the module loads: the table's requests name paths inside it.
const work = mkdtempSync(join(tmpdir(), 'edit-export-errors-'));
beforeAll(() => {
  mkdirSync(join(work, 'home'));
});
afterAll(() => {
  rmSync(work, { recursive: true, force: true });
});

const segment = (index: number, at: number, dur: number) => ({
  index,
  assetPath: join(work, 'never-read.mp4'),
  srcIn: 0,
  srcOut: dur,
  at,
  dur,
});

describe.skipIf(!existsSync(INVOKE_PATH))('export failures of the real renderer', () => {
  it.each([
    [
      'an overlap',
      { segments: [segment(1, 0, 2), segment(2, 1, 2)] },
      /重叠/,
      '有两段叠在一起了，点上方「贴齐」再导出',
    ],
    ['a gap the plan did not state', { segments: [segment(1, 0, 2), segment(2, 3, 2)] }, /没被覆盖/, null],
    [
      'a total that differs from its parts',
      { segments: [segment(1, 0, 2)], totalDur: 3 },
      /剪辑表自相矛盾/,
      null,
    ],
    [
      'a folder that is neither the archive nor a picked one',
      { segments: [segment(1, 0, 2)], outDir: join(work, '..', 'not-picked') },
      /保存位置不在归档目录或选择的文件夹之内/,
      null,
    ],
    [
      'a frame rate of a million',
      { segments: [segment(1, 0, 2)], fps: 1_000_000 },
      /帧率 1000000 不在/,
      null,
    ],
  ])(
    '%s',
    async (_n, part, backendText, shown) => {
      const req: RenderEdlRequest = { title: '检查', outDir: join(work, '归档'), ...part };
      const r = await invoke('render_edl', { req }, join(work, 'home'), [work]);
      expect(r.code).not.toBe(0);
      const message = r.stdout.trim();
      expect(message).toMatch(backendText);
      // Texts the page has no better words for are shown as the renderer gave them.
      expect(exportErrorText(message)).toBe(shown ?? message);
    },
    60_000,
  );
});
