// Start-up pieces that belong to other parts of the front end (story-bible sync, case library,
// archive folder and its re-import, the desktop-only notice). The root component and the bootstrap
// use each one when its module is present and skip it quietly when it is not.
import { defineAsyncComponent, type Component } from 'vue';

type Mod = Record<string, unknown>;

const modules = import.meta.glob<Mod>([
  '../stores/{bibles,bible,bibleSync,cases,caseLibrary,archive}.ts',
  '../desktop/{archive,archiveImport,archiveSettings}.ts',
]);
const components = import.meta.glob<{ default: Component }>(
  '../desktop/{ArchiveImportDialog,DesktopOnlyDialog}.vue',
);

/** The first export of that name among the modules present, or undefined. */
async function find<T>(name: string): Promise<T | undefined> {
  for (const load of Object.values(modules)) {
    const mod = await load();
    if (name in mod) return mod[name] as T;
  }
  return undefined;
}

export interface SyncResult {
  pulled?: number;
  pushed?: number;
  skipped?: number;
}

export async function syncBibles(): Promise<SyncResult | null> {
  const fn = await find<() => Promise<SyncResult>>('syncBibles');
  return fn ? fn() : null;
}

export async function ensureArchiveRoot(): Promise<unknown> {
  const fn = await find<() => Promise<unknown>>('ensureArchiveRoot');
  return fn ? fn() : null;
}

export interface ArchiveProbe {
  novels: number;
  works: number;
  root?: string;
}

export async function probeArchiveImports(): Promise<ArchiveProbe | null> {
  const fn = await find<() => Promise<ArchiveProbe | null>>('probeArchiveImports');
  return fn ? fn() : null;
}

interface CasesStoreLike {
  init?: () => Promise<unknown>;
  sync?: () => Promise<unknown>;
}

async function casesStore(): Promise<CasesStoreLike | null> {
  const use = await find<() => CasesStoreLike>('useCasesStore');
  return use ? use() : null;
}

export async function initCases(): Promise<void> {
  await (await casesStore())?.init?.();
}

export async function syncCases(): Promise<void> {
  await (await casesStore())?.sync?.();
}

function optionalComponent(file: string): Component | null {
  const load = components[`../desktop/${file}.vue`];
  return load ? defineAsyncComponent(async () => (await load()).default) : null;
}

export const ArchiveImportDialog = optionalComponent('ArchiveImportDialog');
export const DesktopOnlyDialog = optionalComponent('DesktopOnlyDialog');
