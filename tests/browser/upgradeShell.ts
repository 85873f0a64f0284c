// The window of an upgrade test: an earlier build's home and build folder laid out, the local
// service started as ./run.sh starts it on them (its own start_local_service, which moves the
// earlier build/local-service into the state folder), and the current program's test entry
// started on that home for the first time, without a base of the run, the start's question about
// the earlier build's unconfirmed local base answered 信任 as a user would. Also the editor's
// steps the upgrade tests share.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll } from 'vitest';
import { IDENTIFIER } from '../desktop/desktop_support.mjs';
import { useDesktopShell, type DesktopShell } from './desktopShell';
import { startRunShService, type RunShService } from '../kits/runShService';

export interface UpgradedShell<M> {
  shell: DesktopShell;
  /** The build folder of the checkout run.sh runs from (its local-service/ held the earlier state). */
  build: string;
  /** What the fixture's maker noted, laid out for this run, and the service. */
  the(): M & { service: RunShService };
  /** The program's state folder in the home. */
  stateFolder(): string;
  /** The line run.sh's function says once it moved the earlier state. */
  movedLine(): string;
  /** Goes to `hash` and waits until `ready` (a page-side probe body) answers true. */
  onPage(hash: string, what: string, ready: string): Promise<void>;
  /** Waits until a toast with `text` showed. */
  toastSeen(text: string): Promise<unknown>;
  /** Opens the edit project `name` from the editor's list of projects. */
  openProject(name: string): Promise<void>;
  /** Exports what the editor shows; the output's path, once the page shows it. */
  exportShown(): Promise<string>;
}

/** The length in seconds of the media file `file`, by ffprobe. */
export const durationOf = (file: string) =>
  Number(
    execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file], {
      encoding: 'utf8',
    }),
  );

export function useUpgradedShell<M>(
  name: string,
  layOut: (home: string, build: string) => M | Promise<M>,
): UpgradedShell<M> {
  const build = mkdtempSync(join(tmpdir(), 'quorix-upgrade-build-'));
  afterAll(() => rmSync(build, { recursive: true, force: true }));
  let made: M | undefined;
  let service: RunShService | undefined;
  const shell = useDesktopShell({
    name,
    screen: { width: 1366, height: 868 },
    service: async (home) => {
      made = await layOut(home, build);
      service = await startRunShService(home, build);
      return service;
    },
    // The mount table of that home (its data disk, or none); no base of the run: the one the
    // earlier build stored is the base in force.
    env: () => ({ QUORIX_MOUNT_TABLE: join(shell.home, 'mounts') }),
    trustAtStart: 'trust',
  });
  const { inPage, until } = shell;
  const stateFolder = () => join(shell.home, '.local', 'state', IDENTIFIER);
  const toastSeen = (text: string) =>
    until(
      `the toast 「${text}」`,
      `return [...window.__seenToasts].some((t) => t.includes(${JSON.stringify(text)}));`,
    );
  const onPage = async (hash: string, what: string, ready: string) => {
    await inPage(`location.hash = ${JSON.stringify(hash)};`);
    await until(what, ready);
  };
  return {
    shell,
    build,
    the: () => {
      if (!made || !service) throw new Error('the fixture was not laid out');
      return { ...made, service };
    },
    stateFolder,
    movedLine: () =>
      `== the local service's state moved from ${build}/local-service to ${join(stateFolder(), 'local-service')}`,
    onPage,
    toastSeen,
    openProject: async (project) => {
      await onPage(
        '#/edit',
        'the editor',
        `return !!document.querySelector('[data-testid=edit-view]') && !!document.querySelector('[data-testid=project-list-open]');`,
      );
      await until(
        'the project list',
        `const open = document.querySelector('[data-testid=project-list-open]');
         if (open && !document.querySelector('.pl-item')) open.click();
         return !!document.querySelector('[data-project="' + ${JSON.stringify(project)} + '"]');`,
      );
      await inPage(
        `document.querySelector('[data-project="' + args[0] + '"] [data-testid=project-open]').click();`,
        project,
      );
      await toastSeen(`已打开工程：${project}`);
    },
    exportShown: async () => {
      await until(
        'export enabled',
        `const b = document.querySelector('[data-testid=export]'); return !!b && !b.disabled;`,
      );
      const before = await inPage<string>(
        `return document.querySelector('[data-testid=export-path]')?.innerText ?? '';`,
      );
      await inPage(`document.querySelector('[data-testid=export]').click();`);
      // The toast of an export before may still be up: the result's path is waited for.
      await until(
        'the export',
        `const shown = document.querySelector('[data-testid=export-path]')?.innerText || '';
         return shown !== '' && shown !== ${JSON.stringify(before)};`,
      );
      await toastSeen('导出完成：');
      return inPage<string>(`return document.querySelector('[data-testid=export-path]').innerText;`);
    },
  };
}
