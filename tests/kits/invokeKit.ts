// Running the program's commands from Vitest: quorix-invoke (or QUORIX_INVOKE) and ffmpeg as child
// processes, with a home of their own.
import { execFile } from 'node:child_process';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO_ROOT = fileURLToPath(new URL('../..', import.meta.url));
export const INVOKE_PATH = process.env.QUORIX_INVOKE || join(REPO_ROOT, 'build', 'quorix-invoke');

export interface Run {
  code: number;
  stdout: string;
  stderr: string;
}

export function run(file: string, args: string[], env?: NodeJS.ProcessEnv): Promise<Run> {
  return new Promise((resolve, reject) => {
    // An answer as large as the largest work a save takes (64 MB), and some.
    execFile(file, args, { env, timeout: 240_000, maxBuffer: 128 << 20 }, (err, stdout, stderr) => {
      if (err && typeof err.code !== 'number') {
        reject(new Error(`${basename(file)} did not run: ${err.message}\n${stderr}`));
        return;
      }
      resolve({ code: err ? Number(err.code) : 0, stdout, stderr });
    });
  });
}

export async function ffmpeg(...args: string[]): Promise<void> {
  const r = await run('ffmpeg', ['-y', '-hide_banner', '-loglevel', 'error', ...args]);
  if (r.code !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
}

/** The environment of a command run with `home` as its home and no XDG folders of the caller. */
export function isolatedEnv(home: string): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = { ...process.env, HOME: home };
  for (const k of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME']) delete env[k];
  return env;
}

/**
 * Runs one command through quorix-invoke with its arguments as JSON; the render commands may use
 * `folders` as if they had been picked in the folder dialog; `env` is added to its environment.
 */
export function invoke(
  command: string,
  args: unknown,
  home: string,
  folders: string[] = [],
  env: NodeJS.ProcessEnv = {},
): Promise<Run> {
  const named = folders.flatMap((f) => ['--folder', f]);
  return run(INVOKE_PATH, [...named, command, JSON.stringify(args)], { ...isolatedEnv(home), ...env });
}

/** The payloads of the progress events a run wrote on its error stream. */
export function progressEvents(stderr: string): Array<{ phase: string; percent: number }> {
  return stderr
    .split('\n')
    .filter((line) => line.startsWith('{"event":"compose-progress"'))
    .map((line) => (JSON.parse(line) as { payload: { phase: string; percent: number } }).payload);
}
