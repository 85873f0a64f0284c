// Set-up of the Chromium tests' run: the real front end and every test page are built once,
// before the first test file starts, and each file serves the built copy (a build per file made
// a loaded machine spend minutes building the same site over and over). Removed after the run.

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

export default async function buildSites(project: TestProject): Promise<() => void> {
  const built: BuiltSite[] = [];
  const sites: BuiltSites = {};
  try {
    const shell = await buildShellFrontEnd();
    built.push(shell);
    sites[SHELL_SITE] = shell.dir;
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
