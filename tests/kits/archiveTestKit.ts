// Test support shared by the archive tests: a fixed local clock, fresh modules over the temporary
// folder bridge, and the archive tree read back as {relative path: content}.
import fs from 'node:fs';
import path from 'node:path';
import { vi } from 'vitest';
import { installMemoryStorage, type MemoryStorage } from '../standin/memoryStorage';
import { installArchiveTestBridge, type ArchiveTestBridge } from './archiveTestBridge';

/** 2025-03-07 10:20:30 in Shanghai, the clock of the golden files. */
export const FIXED_NOW = new Date('2025-03-07T10:20:30+08:00');

export interface ArchiveEnv {
  bridge: ArchiveTestBridge;
  storage: MemoryStorage;
  archive: typeof import('../../web/archive/archive');
  imports: typeof import('../../web/archive/archiveImport');
  novels: typeof import('../../web/stores/novels');
  works: typeof import('../../web/stores/worksPersistence');
}

export async function freshArchiveEnv(options: { desktop?: boolean } = {}): Promise<ArchiveEnv> {
  vi.resetModules();
  const storage = installMemoryStorage();
  let bridge: ArchiveTestBridge | null = null;
  if (options.desktop !== false) bridge = installArchiveTestBridge();
  const archive = await import('../../web/archive/archive');
  const imports = await import('../../web/archive/archiveImport');
  const novels = await import('../../web/stores/novels');
  const works = await import('../../web/stores/worksPersistence');
  return { bridge: bridge as ArchiveTestBridge, storage, archive, imports, novels, works };
}

/** Every file under `root`, as text (or "base64:" + bytes for files that are not UTF-8 text). */
export function readTree(root: string): Record<string, string> {
  const out: Record<string, string> = {};
  const walk = (dir: string) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else {
        const bytes = fs.readFileSync(p);
        const rel = path.relative(root, p).split(path.sep).join('/');
        const asText = bytes.toString('utf8');
        out[rel] =
          Buffer.from(asText, 'utf8').equals(bytes) && !asText.includes('\u0000')
            ? asText
            : 'base64:' + bytes.toString('base64');
      }
    }
  };
  if (fs.existsSync(root)) walk(root);
  return out;
}

/** The folders under `root` (relative paths), files left out. */
export function readFolders(root: string): string[] {
  const out: string[] = [];
  const walk = (dir: string) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      if (!e.isDirectory()) continue;
      const p = path.join(dir, e.name);
      out.push(path.relative(root, p).split(path.sep).join('/'));
      walk(p);
    }
  };
  if (fs.existsSync(root)) walk(root);
  return out.sort();
}
