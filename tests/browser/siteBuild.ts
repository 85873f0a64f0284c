// The sites the Chromium tests open: the real front end (web/) and the small test pages (a folder
// tests/browser/<name>-page with its main.ts). They are built once per test run, before the first
// test, into a folder of that run (see buildSites.ts); every test file then serves the built copy.

import { cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO_ROOT = resolve(fileURLToPath(new URL('../..', import.meta.url)));

/** The name the real front end is built under. */
export const SHELL_SITE = 'shell';

/** A built site: its folder, and how to remove it. */
export interface BuiltSite {
  dir: string;
  remove(): void;
}

/** The folders of the built sites of a run, by name (the shell's, or a test page folder's). */
export type BuiltSites = Record<string, string>;

/** The name of the test page in `pageDir`: its folder, relative to the repository. */
export function testPageName(pageDir: string): string {
  return relative(REPO_ROOT, resolve(pageDir));
}

/** Every test page folder (one with a main.ts) beside this file. */
export function testPageFolders(): string[] {
  const here = fileURLToPath(new URL('.', import.meta.url));
  return readdirSync(here, { withFileTypes: true })
    .filter((d) => d.isDirectory() && d.name.endsWith('-page') && existsSync(join(here, d.name, 'main.ts')))
    .map((d) => join(here, d.name));
}

function tempSite(prefix: string): BuiltSite {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/** The real front end (web/), built with the project's own configuration. */
export async function buildShellFrontEnd(): Promise<BuiltSite> {
  const { build } = await import('vite');
  const site = tempSite('quorix-shell-');
  await build({
    configFile: join(REPO_ROOT, 'vite.config.ts'),
    logLevel: 'warn',
    build: { outDir: site.dir, emptyOutDir: true, minify: false, reportCompressedSize: false },
  });
  return site;
}

/** The page every test page is served with; its script is the folder's main.ts. */
const TEST_PAGE_HTML = join(REPO_ROOT, 'tests/browser/test-page.html');

/** Builds a small test page (a folder with its main.ts) into a temporary folder. */
export async function buildTestPage(pageDir: string): Promise<BuiltSite> {
  const built = await buildTestPages([pageDir]);
  return { dir: built.dirs[testPageName(pageDir)], remove: built.remove };
}

/** Test pages built together: the folder of each (by testPageName), and how to remove them all. */
export interface BuiltTestPages {
  dirs: BuiltSites;
  remove(): void;
}

/**
 * Builds test pages (folders beside this file, each with its main.ts) in one build, so that the
 * modules they share are compiled once (three pages took 13 processor seconds together, 30 one by
 * one). Each page's folder then holds its index.html and a copy of the shared assets, to be served
 * as a site of its own.
 */
export async function buildTestPages(pageDirs: string[]): Promise<BuiltTestPages> {
  const { build } = await import('vite');
  const site = tempSite('quorix-testpage-');
  const root = fileURLToPath(new URL('.', import.meta.url));
  const indexes = new Set(pageDirs.map((d) => join(resolve(d), 'index.html')));
  const html = readFileSync(TEST_PAGE_HTML, 'utf8');
  try {
    await build({
      configFile: false,
      root,
      logLevel: 'warn',
      resolve: { alias: { '@': join(REPO_ROOT, 'web') } },
      plugins: [
        {
          name: 'quorix-test-page',
          enforce: 'pre',
          resolveId: (id) => (indexes.has(id) ? id : null),
          load: (id) => (indexes.has(id) ? html : null),
        },
      ],
      build: {
        outDir: site.dir,
        emptyOutDir: true,
        minify: false,
        target: 'es2022',
        reportCompressedSize: false,
        rollupOptions: { input: [...indexes] },
      },
    });
    const dirs: BuiltSites = {};
    for (const pageDir of pageDirs) {
      const dir = join(site.dir, relative(root, resolve(pageDir)));
      if (existsSync(join(site.dir, 'assets')))
        cpSync(join(site.dir, 'assets'), join(dir, 'assets'), { recursive: true });
      dirs[testPageName(pageDir)] = dir;
    }
    return { dirs, remove: site.remove };
  } catch (e) {
    site.remove();
    throw e;
  }
}
