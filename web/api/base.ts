// Which API base is in force. In the desktop program the shell decides it (the run's base, the
// base it keeps as saved, a base the page had stored itself that it took, or the built-in one)
// and hands it to the page with its source, as `window.__QUORIX__.apiBase` before any page script
// runs; a base is saved through the shell's command, whose answer names the base in force from
// then on. A base the page stored itself before (a build before the shell kept it) is handed to
// the shell once, at start, when the shell would take it. In a browser the page keeps its own
// storage: the built-in production origin, or a custom origin the user saved under this build's
// tag. Every reader calls getApiBase at the moment of use.

import { BUILD_ENV, BUILTIN_API_BASE } from './buildSettings';
import { readLocal, removeLocal, writeLocal } from './storage';

export const API_BASE_KEY = 'quorix_api_base';
export const API_BASE_ENV_KEY = 'quorix_api_base_env';

export type ApiBaseSource = 'custom' | 'builtin';

/**
 * The API base the shell has in force and where it comes from: the run's base (`run`), the base it
 * keeps as saved (`saved`), a base the page had stored itself that it took in this run
 * (`pageStored`), or the built-in one (`builtin`, also when the run's base was refused).
 */
export interface ShellApiBase {
  base: string;
  source: 'run' | 'saved' | 'pageStored' | 'builtin';
  /** Whether the shell would take a base the page stored itself: nothing saved, no run's base. */
  takesPageStored: boolean;
  /** Whether the run named a base the shell refused (the built-in base is then in force). */
  runRefused: boolean;
  /**
   * Whether the program's downloads and ffmpeg reach this base on the computer or the local
   * network: `trusted` (saved, and trusted by the user in the program's own question),
   * `unconfirmed` (saved, not asked about yet), `declined` (saved, the user answered no), `none`
   * (nothing to confirm: a public base, the built-in one or the run's). Absent from an earlier
   * program: `none`.
   */
  trust?: ApiBaseTrust;
}

export type ApiBaseTrust = 'trusted' | 'unconfirmed' | 'declined' | 'none';

/** The base the shell handed the page (`window.__QUORIX__.apiBase`); undefined outside the window. */
function handedApiBase(): ShellApiBase | undefined {
  if (typeof window === 'undefined') return undefined;
  return (window as { __QUORIX__?: { apiBase?: ShellApiBase } }).__QUORIX__?.apiBase;
}

/** Text form of a base: trimmed, without any trailing "/". Absent becomes the empty text. */
export function normalizeApiBase(value: unknown): string {
  if (value === undefined || value === null) return '';
  return String(value).trim().replace(/\/+$/, '');
}

// A host name of labels (letters, digits, "-"; 1 to 63 of them, the name at most 253 in all, as
// a DNS name); one whose last label is a number must be an address as four decimal numbers up to
// 255 without leading zeros. Other spellings of an address (127.1, 0x7f000001, 2130706433,
// 0177.0.0.1) are refused: the shell and run.sh refuse them too. Gives the address's first
// number, -1 for a name, or null when the host is refused.
function hostFirstNumber(host: string): number | null {
  if (host.length > 253) return null;
  const labels = host.split('.');
  if (!labels.every((l) => /^[a-z0-9-]{1,63}$/.test(l))) return null;
  if (!/^(\d+|0x[0-9a-f]*)$/.test(labels.at(-1)!)) return -1;
  if (labels.length !== 4 || !labels.every((l) => /^(0|[1-9]\d{0,2})$/.test(l) && Number(l) <= 255))
    return null;
  return Number(labels[0]);
}

/**
 * Checks a custom base by the one rule of the program (the shell reads every base by the same;
 * the page applies it itself in a browser, and to the text of its address field): a bare origin, https, or http to this computer (localhost, 127.x.x.x), with no path,
 * query, fragment or credentials; no IPv6 address; port 0 is none. Returns the canonical origin,
 * or null.
 */
export function parseCustomApiBase(value: unknown): string | null {
  const text = normalizeApiBase(value);
  const m = /^([a-z]+):\/\/([^/\\?#@[\]:]*)(?::(\d{0,5}))?$/i.exec(text);
  if (!m) return null;
  const scheme = m[1]!.toLowerCase();
  const host = m[2]!.toLowerCase();
  if (scheme !== 'https' && scheme !== 'http') return null;
  const first = hostFirstNumber(host);
  if (first === null) return null;
  if (scheme === 'http' && host !== 'localhost' && first !== 127) return null;
  let origin = `${scheme}://${host}`;
  if (m[3]) {
    const port = Number(m[3]);
    if (port === 0 || port > 65535) return null;
    if (port !== (scheme === 'https' ? 443 : 80)) origin += `:${port}`;
  }
  // What the page's own URL reading makes of it must be the same origin.
  try {
    if (new URL(origin).origin !== origin) return null;
  } catch {
    return null;
  }
  return origin;
}

/**
 * Whether an origin the rule took names this computer or the local network: localhost, a name
 * under .localhost, or an address in 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12,
 * 192.168/16 or from 224 on. The desktop program lets its downloads and ffmpeg reach such a base
 * saved from the page only once the user confirmed it in the program's own dialog.
 */
export function isLocalApiBase(origin: string): boolean {
  const host = origin.replace(/^[a-z]+:\/\//, '').replace(/:\d*$/, '');
  if (host === 'localhost' || host.endsWith('.localhost')) return true;
  const m = /^(\d+)\.(\d+)\.\d+\.\d+$/.exec(host);
  if (!m) return false;
  const [a, b] = [Number(m[1]), Number(m[2])];
  return (
    a === 0 ||
    a === 10 ||
    a === 127 ||
    a >= 224 ||
    (a === 169 && b === 254) ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168) ||
    (a === 100 && b >= 64 && b <= 127)
  );
}

export const INVALID_API_BASE_MESSAGE =
  '服务器地址无效：只能填写 https:// 开头的服务器源地址（本机调试可用 http://127.0.0.1 或 http://localhost），不能带路径、查询参数或账号密码';

/** The empty text when the text is acceptable as a custom base (or empty), else the reason. */
export function checkCustomApiBase(value: unknown): string {
  const text = normalizeApiBase(value);
  if (!text) return '';
  return parseCustomApiBase(text) ? '' : INVALID_API_BASE_MESSAGE;
}

interface StoredBase {
  base: string;
  env: string | null;
}

function readStored(): StoredBase {
  return { base: normalizeApiBase(readLocal(API_BASE_KEY)), env: readLocal(API_BASE_ENV_KEY) };
}

// The base the shell has in force, as it was handed over or, after a save in this page, as the
// shell answered; undefined outside the desktop program.
const shellAnswer: { handed: ShellApiBase | undefined; inForce: ShellApiBase | undefined } = {
  handed: undefined,
  inForce: undefined,
};

// The handed base whose refused run's base the console was told of.
let refusalTold: ShellApiBase | undefined;

function shellApiBase(): ShellApiBase | undefined {
  const handed = handedApiBase();
  if (!handed) return undefined;
  if (handed.runRefused && refusalTold !== handed) {
    refusalTold = handed;
    console.warn(
      '[api] 本次运行指定的云端地址不可用（只接受 https，或指向本机的 http 源地址），改用内置地址',
    );
  }
  return shellAnswer.inForce !== undefined && shellAnswer.handed === handed ? shellAnswer.inForce : handed;
}

/** Whether the desktop program keeps the base (a base is then saved through its command). */
export function isApiBaseKeptByShell(): boolean {
  return shellApiBase() !== undefined;
}

/**
 * Takes on the base the shell has in force after a save (its answer's `inForce`), as
 * setCustomApiBase does in a browser; a base the page had stored itself is removed.
 */
export function adoptShellApiBase(inForce: ShellApiBase): { base: string; source: ApiBaseSource } {
  shellAnswer.handed = handedApiBase();
  shellAnswer.inForce = inForce;
  removeLocal(API_BASE_KEY);
  removeLocal(API_BASE_ENV_KEY);
  return { base: getApiBase(), source: getApiBaseSource() };
}

/**
 * Takes on the base the shell has in force after it told the page something changed without a
 * save of the page's (the user answered its question whether to trust the base).
 */
export function followShellApiBase(inForce: ShellApiBase): void {
  shellAnswer.handed = handedApiBase();
  shellAnswer.inForce = inForce;
}

/** What the user said of the base in force, in the desktop program (`none` in a browser). */
export function getApiBaseTrust(): ApiBaseTrust {
  return shellApiBase()?.trust ?? 'none';
}

/**
 * A base the page stored itself (by a build before the desktop program kept it) that the program
 * should take over: only when the program would take one (nothing saved there, no run's base),
 * and the stored base counts by the build tag and the rule. Null otherwise.
 */
export function pageStoredBaseForShell(): string | null {
  if (!shellApiBase()?.takesPageStored) return null;
  return storedCustomBase();
}

/** The page's own stored base, when it counts by the build tag and the rule. */
function storedCustomBase(): string | null {
  const { base, env } = readStored();
  if (!base || normalizeApiBase(env) !== BUILD_ENV) return null;
  return parseCustomApiBase(base);
}

export function getBuildEnv(): string {
  return BUILD_ENV;
}

export function getBuiltinApiBase(): string {
  return normalizeApiBase(BUILTIN_API_BASE);
}

export function getApiBase(): string {
  const shell = shellApiBase();
  if (shell) return shell.base;
  return storedCustomBase() ?? getBuiltinApiBase();
}

/** Whether the base in force is the one this run was started with (kept for this run only). */
export function isRunApiBaseInForce(): boolean {
  return shellApiBase()?.source === 'run';
}

export function getApiBaseSource(): ApiBaseSource {
  const shell = shellApiBase();
  if (shell) return shell.source === 'builtin' ? 'builtin' : 'custom';
  return storedCustomBase() !== null ? 'custom' : 'builtin';
}

/** Why a stored custom base is ignored: the build tag it was saved under, or the empty text. */
export function getStaleCustomBaseLabel(): string {
  const { base, env } = readStored();
  if (!base) return '';
  const tag = normalizeApiBase(env);
  if (tag === BUILD_ENV) return '';
  return tag || '（未标记版本）';
}

/**
 * Saves a custom base in the page's own storage, in a browser (an empty text removes it). Throws
 * an Error with INVALID_API_BASE_MESSAGE when the text is not an acceptable origin; nothing is
 * stored or changed then.
 */
export function setCustomApiBase(value: unknown): { base: string; source: ApiBaseSource } {
  const text = normalizeApiBase(value);
  if (!text) {
    removeLocal(API_BASE_KEY);
    removeLocal(API_BASE_ENV_KEY);
    return { base: getBuiltinApiBase(), source: 'builtin' };
  }
  const origin = parseCustomApiBase(text);
  if (!origin) throw new Error(INVALID_API_BASE_MESSAGE);
  writeLocal(API_BASE_KEY, origin);
  writeLocal(API_BASE_ENV_KEY, BUILD_ENV);
  return { base: origin, source: 'custom' };
}
