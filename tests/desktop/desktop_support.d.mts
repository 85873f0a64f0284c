// Types of the desktop check helpers (desktop_support.mjs) for the TypeScript tests that use them.

export const BIN: string | undefined;
export const AUTOMATION_BIN: string | undefined;
export const SOURCE_DIR: string;
export const ARTIFACTS: string;
export const ARCH: string;
export const IDENTIFIER: string;

export interface DecodedPng {
  width: number;
  height: number;
  data: Uint8Array;
}

export interface AppDirs {
  data: string;
  logs: string;
  logFile: string;
  workspace: string;
  mediaCache: string;
  webviewData: string;
  documents: string;
  videos: string;
}

export interface Child {
  child: import('node:child_process').ChildProcess;
  out: { stdout: string; stderr: string; fd3: string };
  exited: Promise<{ code: number | null; signal: string | null }>;
  stop(): Promise<{ code: number | null; signal: string | null }>;
}

export interface Screen {
  display: string;
  stop(): Promise<unknown>;
}

/** What a script run by `page` answers: its value, or the text of what it threw. */
export interface PageAnswer<T = unknown> {
  value?: T;
  error?: string;
}

/** The watch of a program's process (see watchProgram). */
export interface ProgramWatch {
  readonly pid: number;
  /** Aborted once the process has ended, with the report (signal, step, stacks) as its reason. */
  readonly signal: AbortSignal;
  /** The report's promise when the process is gone (looked at now), else null. */
  ended(): Promise<Error> | null;
  stop(): void;
}

export interface WebDriver {
  session: string | null;
  /** The watch of the program the session started, while the session lasts. */
  program: ProgramWatch | null;
  /** What the test is doing, named in the report of a program that ended. */
  during: () => string;
  /** Aborted when the session's program ends (never, without a session). */
  readonly ended: AbortSignal;
  /** What the driver and the programs it started wrote so far. */
  out: { stdout: string; stderr: string };
  /** The stacks of the driver's processes (the program and its web processes among them), once. */
  stacks(): string;
  call(method: string, url: string, body?: unknown, limitMs?: number): Promise<unknown>;
  execute(script: string, ...args: unknown[]): Promise<unknown>;
  page<T = unknown>(body: string, ...args: unknown[]): Promise<PageAnswer<T>>;
  openSession(binary: string): Promise<string>;
  reload(): Promise<void>;
  waitForBridge(): Promise<unknown>;
  closeSession(): Promise<void>;
  stop(): Promise<void>;
}

export interface DesktopWindow {
  screen: Screen;
  driver: WebDriver;
  close(): Promise<void>;
}

export function automationBinary(tools?: string[]): string | null;
export function tempHome(prefix: string): string;
export function appDirs(home: string): AppDirs;
export function homeEnv(home: string, extra?: Record<string, string>): NodeJS.ProcessEnv;
export function sleep(ms: number): Promise<void>;
export function whenAborted(signal: AbortSignal): Promise<never> & { cancel(): void };
export function waitFor<T>(
  what: string,
  probe: () => Promise<T> | T,
  limitMs?: number,
  everyMs?: number,
  signal?: AbortSignal,
): Promise<T>;
export function coresFolder(name: string): string;
export function freshCores(name: string): string;
export function corePattern(): { pattern: string; local: boolean };
export function start(
  argv: string[],
  env: NodeJS.ProcessEnv,
  options?: { fd3?: boolean; cores?: string },
): Child;
export function startXvfb(width: number, height: number): Promise<Screen>;
export function freePort(): Promise<number>;
export function watchProgram(
  pid: number,
  options: {
    binary: string;
    cores: string;
    name: string;
    out?: { stderr: string };
    during?: () => string;
  },
): ProgramWatch;
export function startWebDriver(
  env: NodeJS.ProcessEnv,
  options?: { cores?: string; name?: string },
): Promise<WebDriver>;
export function openWindow(
  binary: string,
  options: {
    home: string;
    width?: number;
    height?: number;
    env?: Record<string, string>;
    name?: string;
    fresh?: boolean;
  },
): Promise<DesktopWindow>;
export function listWindows(
  display: string,
): { id: string; title: string; width: number; height: number; x: number; y: number }[];
export function screenshot(display: string, width: number, height: number, file: string): DecodedPng;
export function distinctColours(png: DecodedPng, x0: number, y0: number, w: number, h: number): number;
export function makeClip(file: string, seconds?: number): void;
export const LINE: RegExp;
export function records(text: string): [string, string][];
export const PNG: {
  sync: { read(data: Uint8Array): DecodedPng; write(png: DecodedPng): Uint8Array };
};
