// The lint rule that holds the front end's layers: an import planted in a file of one folder is
// linted with the project's own configuration, and the rule speaks up exactly where the import
// reaches a layer above, another page area or a test kit.

import { describe, expect, it } from 'vitest';
import { ESLint } from 'eslint';
import { resolve } from 'node:path';

const ROOT = resolve(import.meta.dirname, '../..');
const eslint = new ESLint({ cwd: ROOT });

async function complaints(file: string, spec: string): Promise<string[]> {
  const code = `import * as planted from '${spec}';\nexport const kept = planted;\n`;
  const [result] = await eslint.lintText(code, { filePath: resolve(ROOT, file) });
  return result!.messages.filter((m) => m.ruleId === 'no-restricted-imports').map((m) => m.message);
}

describe('planted imports', () => {
  it.each([
    // A lower layer reaching up.
    ['web/api/planted.ts', '@/stores/app', /web\/api sits below/],
    ['web/domain/planted.ts', '@/views/story/bibleView', /web\/domain sits below/],
    ['web/stores/planted.ts', '../components/Ico.vue', /web\/stores sits below/],
    ['web/components/planted.ts', '@/shell/router', /web\/components, web\/composables sits below/],
    ['web/composables/planted.ts', '@/views/shots/shotCard', /sits below/],
    // A page area reaching the shell above it, or another area beside it.
    ['web/views/account/planted.ts', '@/shell/router', /web\/views sits below web\/shell/],
    ['web/views/signin/planted.ts', '../../shell/router', /web\/views sits below web\/shell/],
    [
      'web/views/shots/planted.ts',
      '@/views/studio/videoStudio',
      /web\/views\/shots is a page area of its own/,
    ],
    ['web/views/shots/planted.ts', '../story/bibleView', /web\/views\/shots is a page area of its own/],
    [
      'web/views/edit/planted.ts',
      '../../views/library/worksPage',
      /web\/views\/edit is a page area of its own/,
    ],
    // A page in a folder of its area: one `../` more leaves the area.
    [
      'web/views/shots/board/planted.ts',
      '../../story/bible/bibleView',
      /web\/views\/shots is a page area of its own/,
    ],
    ['web/views/library/works/planted.ts', '../../studio/jobs/renderJobs', /web\/views\/library is a page/],
    ['web/views/story/voice/planted.ts', '../../../shell/router', /web\/views sits below web\/shell/],
    // Production code and test kits.
    ['web/archive/planted.ts', '../../tests/kits/archiveTestKit', /does not import test kits/],
    ['web/views/story/planted.ts', '@/../tests/standin/fixture', /does not import test kits/],
    ['web/shell/planted.ts', '../../tests/kits/standinTestKit', /does not import test kits/],
  ])('%s importing %s is refused', async (file, spec, message) => {
    const said = await complaints(file, spec);
    expect(said).toHaveLength(1);
    expect(said[0]).toMatch(message);
  });

  it.each([
    ['web/domain/planted.ts', '@/api/studio'],
    ['web/stores/planted.ts', '@/domain/bible'],
    ['web/components/planted.ts', '@/composables/useAction'],
    ['web/views/shots/planted.ts', './shotCard'],
    // A folder of one area named as another area is still inside its own area.
    ['web/views/shots/render/planted.ts', '../studio/studioSelection'],
    ['web/views/studio/jobs/planted.ts', '../video/videoStudio'],
    ['web/views/shots/planted.ts', '@/components/studioBar/studioBar'],
    ['web/views/studio/planted.ts', '@/archive/renderQueue'],
    ['web/shell/planted.ts', '@/views/story/bibleView'],
    ['web/planted.ts', '@/shell/router'],
    // A test beside a page may put pages together as the application does.
    ['web/views/shots/planted.test.ts', '@/views/studio/videoStudio'],
  ])('%s importing %s is allowed', async (file, spec) => {
    expect(await complaints(file, spec)).toEqual([]);
  });
});
