// Set-up of the Chromium tests' run: the real front end and every test page are built once,
// before the first test file starts, and each file serves the built copy (a build per file made
// a loaded machine spend minutes building the same site over and over). Removed after the run.

import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { TestProject } from 'vitest/node';
import {
  SHELL_SITE,
  buildShellFrontEnd,
  buildTestPage,
  testPageFolders,
  testPageName,
  type BuiltSite,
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

async function buildShell(built: BuiltSite[]): Promise<string> {
  const shell = await buildShellFrontEnd();
  built.push(shell);
  return shell.dir;
}

export default async function buildSites(project: TestProject): Promise<() => void> {
  const built: BuiltSite[] = [];
  const sites: BuiltSites = {};
  try {
    sites[SHELL_SITE] = builtFrontEnd() ?? (await buildShell(built));
    for (const folder of testPageFolders()) {
      const page = await buildTestPage(folder);
      built.push(page);
      sites[testPageName(folder)] = page.dir;
    }
  } catch (e) {
    for (const b of built) b.remove();
    throw e;
  }
  project.provide('builtSites', sites);
  return () => {
    for (const b of built) b.remove();
  };
}
