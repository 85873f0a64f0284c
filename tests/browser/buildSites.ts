// Set-up of the Chromium tests' run: the real front end and every test page are built once,
// before the first test file starts, and each file serves the built copy (a build per file made
// a loaded machine spend minutes building the same site over and over). Removed after the run.

import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { TestProject } from 'vitest/node';
import {
  SHELL_SITE,
  buildShellFrontEnd,
  buildTestPages,
  testPageFolders,
  type BuiltSites,
} from './siteBuild';

declare module 'vitest' {
  export interface ProvidedContext {
    builtSites: BuiltSites;
  }
}

/**
 * The front end the build made for the program (QUORIX_BUILT_FRONT_END, test.sh sets it to the
 * folder the build embeds, built from the same sources with the same configuration): then the run
 * does not build it a second time.
 */
function builtFrontEnd(): string | undefined {
  const dir = process.env.QUORIX_BUILT_FRONT_END;
  if (!dir) return undefined;
  if (!existsSync(join(dir, 'index.html')))
    throw new Error(`QUORIX_BUILT_FRONT_END names ${dir}, which holds no index.html`);
  return dir;
}

export default async function buildSites(project: TestProject): Promise<() => void> {
  const removes: (() => void)[] = [];
  const removeAll = () => {
    for (const remove of removes) remove();
  };
  const sites: BuiltSites = {};
  try {
    let shell = builtFrontEnd();
    if (!shell) {
      const built = await buildShellFrontEnd();
      removes.push(built.remove);
      shell = built.dir;
    }
    sites[SHELL_SITE] = shell;
    const pages = await buildTestPages(testPageFolders());
    removes.push(pages.remove);
    Object.assign(sites, pages.dirs);
  } catch (e) {
    removeAll();
    throw e;
  }
  project.provide('builtSites', sites);
  return removeAll;
}
