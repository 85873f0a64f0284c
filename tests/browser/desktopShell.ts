// The program's test entry (QUORIX_AUTOMATION_BIN, built by the desktop tests) in a real window on
// a private virtual screen, driven through WebKitWebDriver against the stand-in service: opened
// before a file's tests, closed after them. Screenshots go to QUORIX_SHELL_SHOTS when it is set
// (kept), else to a temporary folder (removed). The program runs in build/test-artifacts/cores/
// <name> with its core size limit raised: when it ends during a test, every wait and page call
// fails at once with its signal, the test or step it ended in and the stacks from its core.

import { afterAll, afterEach, beforeAll, beforeEach, expect, it, type TestContext } from 'vitest';
import { spawn, spawnSync } from 'node:child_process';
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  automationBinary,
  freshCores,
  openWindow,
  screenshot,
  tempHome,
  waitFor,
  whenAborted,
  type DesktopWindow,
} from '../desktop/desktop_support.mjs';
import { startService, type LocalService } from '../../service/server';

const BIN = automationBinary(['ffmpeg']) ?? '';

/**
 * Keeps the text of every toast the page shows in `window.__seenToasts` (installed once a page,
 * by every wait of `until`).
 */
export const RECORD_TOASTS = `if (!window.__seenToasts) {
  window.__seenToasts = new Set();
  const look = () => { for (const m of document.querySelectorAll('.el-message')) window.__seenToasts.add(m.innerText); };
  new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
  look();
}`;

/**
 * A page-side pattern (the text of a regular expression literal) of the address a player gets for
 * a local copy: the shell's media server on loopback, its secret, then the file's path encoded.
 */
export const MEDIA_SERVER_SOURCE = String.raw`/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/%2F/`;

/** Whether the test entry is built and the tools of the window tests (and `more`) are there. */
export function desktopShellAvailable(more: string[] = []): boolean {
  return !!BIN && automationBinary(more) !== null;
}

/** A service the tests started themselves (see `useDesktopShell`'s `service`). */
export interface ServiceOfRun {
  /** Its base: http://127.0.0.1:<port>. */
  url: string;
  /** What its control calls carry in the header X-Standin-Secret. */
  controlSecret: string;
  close(): Promise<void>;
}

export interface DesktopShell {
  readonly win: DesktopWindow;
  /** The stand-in started in this process (not there with `service`). */
  readonly standin: LocalService;
  /** The service the program's base names: the stand-in, or the one of `service`. */
  readonly service: Pick<ServiceOfRun, 'url' | 'controlSecret'>;
  /** The program's home folder. */
  readonly home: string;
  /** The folder of the screenshots. */
  readonly shots: string;
  /** Runs a script body in the page; it answers through its return value. */
  inPage<T>(body: string, ...args: unknown[]): Promise<T>;
  /** Waits until a script body run in the page returns true. */
  until(what: string, body: string): Promise<unknown>;
  /**
   * Waits until `probe` answers a truthy value (a file landed, the stand-in saw a call), failing
   * at once when the program ends. A probe that throws is tried again; its error is the last word
   * of a time-out. The waits of a test (a road's step) share one limit: they end a little before
   * the test's own.
   */
  waitFor<T>(what: string, probe: () => T | Promise<T>, everyMs?: number): Promise<T>;
  /** The process of the program in the window. */
  readonly programPid: number;
  /** Aborted when the program ends, with its report as the reason. */
  readonly ended: AbortSignal;
  /** What the last `until` waited for, or waits for still (for a test that ran out of time). */
  readonly lastWait: string;
  /** Reloads the page once its players have settled (the driver waits for the new page). */
  reload(): Promise<void>;
  /**
   * Waits for the shell's question whether to trust a local base and answers it as a user at the
   * keyboard would once its buttons take keys: 信任 with Tab then Space, 不信任 with Escape.
   */
  answerTrust(trusted: boolean): Promise<void>;
  /** What the program has written to its standard output and error so far, or since `mark`. */
  said(since?: SaidMark): string;
  /** Where the program's output stands now, for `said`. */
  mark(): SaidMark;
}

/** A place in the program's standard output and error. */
export interface SaidMark {
  out: number;
  err: number;
}

// The program's log lines of its trust question: it holds its buttons (when it shows, and when it
// comes back to the front), and they take keys.
export const TRUST_HELD_LINE = '信任询问的按钮一秒后才能按';
export const TRUST_OPEN_LINE = '信任询问的按钮可以按了';
const count = (text: string, line: string) => text.split(line).length - 1;

/**
 * Whether every player of the page has settled: a player torn down while it still opens its clip
 * can hang the web view's page for good (its media pipeline and the page wait on each other). The
 * editor's player says when it is still making its copy of the clip or holding back a source; an
 * element just given a new source shows the old one's state until it picks the new one up.
 */
export const PLAYERS_SETTLED = `return [...document.querySelectorAll('video')].every((v) =>
  v.dataset.playerState !== 'opening' &&
  (!v.getAttribute('src') || (v.currentSrc === v.src && (v.readyState > 0 || !!v.error || v.networkState === 3))));`;

/**
 * What any script of the page can do with a web address: download it into a file it opened
 * (`file`), and give it to ffmpeg to diagnose. Each answers 'done', or the text it was refused
 * with; a source the program's reach refuses is diagnosed as invalid with the refusal its one
 * reason.
 */
export function reachFromPage(
  shell: Pick<DesktopShell, 'inPage'>,
  file: string,
  url: string,
): Promise<{ download: string; diagnosis: string }> {
  return shell.inPage(
    `const q = window.__QUORIX__;
     const text = (p) => p.then(() => 'done', (e) => String((e && e.message) || e));
     const rid = await q.plugin('fs', 'open', { path: args[0], options: { write: true, create: true, truncate: true } });
     const download = await text(q.plugin('fs', 'download', { rid, url: args[1] }));
     await q.plugin('resources', 'close', { rid });
     const diagnosis = await q.invoke('diagnose_clip', { path: args[1] }).then(
       (d) => d.suggest.reasons.find((r) => r.startsWith('素材网址')) ?? 'done',
       (e) => String((e && e.message) || e),
     );
     return { download, diagnosis };`,
    file,
    url,
  );
}

/** The web processes of the window whose home folder is `home`. */
export function webProcesses(home: string): number[] {
  const out: number[] = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (readFileSync(`/proc/${d}/comm`, 'utf8').trim() !== 'WebKitWebProces') continue;
      if (readFileSync(`/proc/${d}/environ`, 'utf8').split('\0').includes(`HOME=${home}`))
        out.push(Number(d));
    } catch {
      // The process ended while it was read.
    }
  }
  return out;
}

/** The files under `dir` (at any depth), without the `.part` files of saves still running; sorted. */
export function filesUnder(dir: string): string[] {
  if (!existsSync(dir)) return [];
  return (readdirSync(dir, { recursive: true }) as string[])
    .map((p) => join(dir, p))
    .filter((p) => statSync(p).isFile() && !p.endsWith('.part'))
    .sort();
}

// Keys pressed on the X server of `display`, as a user at the keyboard would (held down in order,
// let go in reverse), with the pointer at `at` (by default over the middle of the window) so that
// the window there has the focus; with `at` null, the keys go where the focus already is.
export function pressKeys(display: string, keys: string[], at: [number, number] | null = [600, 400]): void {
  const script = `
import ctypes, sys
x = ctypes.CDLL('libX11.so.6'); t = ctypes.CDLL('libXtst.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x.XOpenDisplay(None))
if not d: sys.exit('no display')
x.XStringToKeysym.restype = ctypes.c_ulong
if sys.argv[1] != '-':
  t.XTestFakeMotionEvent(d, 0, int(sys.argv[1]), int(sys.argv[2]), 0)
  x.XSetInputFocus(d, ctypes.c_ulong(1), 1, ctypes.c_ulong(0))
codes = [x.XKeysymToKeycode(d, ctypes.c_ulong(x.XStringToKeysym(k.encode()))) for k in sys.argv[3:]]
for c in codes: t.XTestFakeKeyEvent(d, c, 1, 0)
for c in reversed(codes): t.XTestFakeKeyEvent(d, c, 0, 0)
x.XFlush(d); x.XCloseDisplay(d)
`;
  const where = at ? at.map(String) : ['-', '-'];
  const r = spawnSync('python3', ['-c', script, ...where, ...keys], {
    env: { ...process.env, DISPLAY: display },
  });
  if (r.status !== 0) throw new Error(`keys not pressed: ${String(r.stderr)}`);
}

// Finds the shown top-level window of WM_WINDOW_ROLE `role` (python3 with Xlib through ctypes).
const FIND_ROLE = `
import ctypes, sys, time
x = ctypes.CDLL('libX11.so.6'); t = ctypes.CDLL('libXtst.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XInternAtom.restype = ctypes.c_ulong
x.XStringToKeysym.restype = ctypes.c_ulong
d = ctypes.c_void_p(x.XOpenDisplay(None))
if not d: sys.exit('no display')
W = ctypes.c_ulong
class Attrs(ctypes.Structure):
  _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
    ('border_width', ctypes.c_int), ('depth', ctypes.c_int), ('visual', ctypes.c_void_p), ('root', W),
    ('c_class', ctypes.c_int), ('bit_gravity', ctypes.c_int), ('win_gravity', ctypes.c_int),
    ('backing_store', ctypes.c_int), ('backing_planes', ctypes.c_ulong), ('backing_pixel', ctypes.c_ulong),
    ('save_under', ctypes.c_int), ('colormap', W), ('map_installed', ctypes.c_int), ('map_state', ctypes.c_int),
    ('all_event_masks', ctypes.c_long), ('your_event_mask', ctypes.c_long),
    ('do_not_propagate_mask', ctypes.c_long), ('override_redirect', ctypes.c_int), ('screen', ctypes.c_void_p)]
root = W(x.XDefaultRootWindow(d))
ROLE = x.XInternAtom(d, b'WM_WINDOW_ROLE', 0)
def find(role):
  r, p, kids, n = W(), W(), ctypes.POINTER(W)(), ctypes.c_uint()
  x.XQueryTree(d, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids), ctypes.byref(n))
  found = None
  for i in range(n.value):
    w = W(kids[i])
    typ, fmt, items, after, prop = W(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ubyte)()
    if x.XGetWindowProperty(d, w, W(ROLE), 0, 64, 0, W(0), ctypes.byref(typ), ctypes.byref(fmt),
        ctypes.byref(items), ctypes.byref(after), ctypes.byref(prop)) != 0 or not prop:
      continue
    name = ctypes.string_at(prop, items.value).decode()
    x.XFree(prop)
    a = Attrs()
    x.XGetWindowAttributes(d, w, ctypes.byref(a))
    if name == role and a.map_state == 2:
      found = w
  if kids: x.XFree(kids)
  return found
`;

// Presses `keys` (held down in order, let go in reverse) the moment a window of `role` shows on
// `display`, where the focus then is, as a user typing on would; answers once they went, or
// rejects when none showed within `limitMs`.
export function keysWhenShown(
  display: string,
  role: string,
  keys: string[],
  limitMs = 60_000,
): Promise<void> {
  const script = `${FIND_ROLE}
end = time.time() + float(sys.argv[2]) / 1000
while find(sys.argv[1]) is None:
  if time.time() > end: sys.exit('no window of the role showed')
  time.sleep(0.005)
codes = [x.XKeysymToKeycode(d, W(x.XStringToKeysym(k.encode()))) for k in sys.argv[3:]]
for c in codes: t.XTestFakeKeyEvent(d, c, 1, 0)
for c in reversed(codes): t.XTestFakeKeyEvent(d, c, 0, 0)
x.XFlush(d); x.XCloseDisplay(d)
`;
  return new Promise((done, fail) => {
    const child = spawn('python3', ['-c', script, role, String(limitMs), ...keys], {
      env: { ...process.env, DISPLAY: display },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let err = '';
    child.stderr.on('data', (b) => (err += String(b)));
    child.on('exit', (code) => (code === 0 ? done() : fail(new Error(`keys not pressed: ${err}`))));
  });
}

/** A shown top-level window of the program, found by its window role. */
export interface RoleWindow {
  id: string;
  /** Its middle on the screen. */
  at: [number, number];
  /** Its upper-left corner on the screen. */
  corner: [number, number];
  title: string;
  /** The window it is transient for (its parent), as the X server names it; '' when none. */
  transientFor: string;
}

/** The shown window of WM_WINDOW_ROLE `role` on `display`, or null. */
export function windowOfRole(display: string, role: string): RoleWindow | null {
  const x = (tool: string, ...args: string[]) =>
    spawnSync(tool, ['-display', display, ...args], { encoding: 'utf8' }).stdout ?? '';
  for (const [, id] of x('xwininfo', '-root', '-children').matchAll(/^\s+(0x[0-9a-f]+) /gm)) {
    const props = x('xprop', '-id', id!, 'WM_WINDOW_ROLE', 'WM_TRANSIENT_FOR', '_NET_WM_NAME');
    if (!props.includes(`"${role}"`)) continue;
    const info = x('xwininfo', '-id', id!);
    if (!info.includes('Map State: IsViewable')) continue;
    const n = (name: string) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)![1]);
    const left = n('Absolute upper-left X');
    const top = n('Absolute upper-left Y');
    return {
      id: id!,
      at: [Math.round(left + n('Width') / 2), Math.round(top + n('Height') / 2)],
      corner: [left, top],
      title: /_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(props)?.[1] ?? '',
      transientFor: /WM_TRANSIENT_FOR\(WINDOW\): window id # (0x[0-9a-f]+)/.exec(props)?.[1] ?? '',
    };
  }
  return null;
}

/** The window role of the shell's own question whether to trust a local base. */
export const TRUST_QUESTION_ROLE = 'quorix-trust-api-base';

/** A click of the first pointer button at `at` on `display`, as the user's hand makes it. */
export function clickAt(display: string, at: [number, number]): void {
  const script = `
import ctypes, sys
x = ctypes.CDLL('libX11.so.6'); t = ctypes.CDLL('libXtst.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(x.XOpenDisplay(None))
if not d: sys.exit('no display')
t.XTestFakeMotionEvent(d, 0, int(sys.argv[1]), int(sys.argv[2]), 0)
t.XTestFakeButtonEvent(d, 1, 1, 0)
t.XTestFakeButtonEvent(d, 1, 0, 0)
x.XFlush(d); x.XCloseDisplay(d)
`;
  const r = spawnSync('python3', ['-c', script, ...at.map(String)], {
    env: { ...process.env, DISPLAY: display },
  });
  if (r.status !== 0) throw new Error(`no click: ${String(r.stderr)}`);
}

/**
 * The user's own click (one of the display, which no page script can make) on 系统设置's
 * 「保存设置」, once the page shows it and it takes clicks.
 */
export async function clickSettingsSave(shell: DesktopShell): Promise<void> {
  const box = await shell.waitFor('the save button of the settings page', () =>
    shell.inPage<{ x: number; y: number } | null>(
      `const b = document.querySelector('[data-testid=settings-save]');
       if (!b || b.disabled || document.querySelector('[data-testid=connectivity-gate]')) return null;
       b.scrollIntoView({ block: 'center' });
       const r = b.getBoundingClientRect();
       return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
    ),
  );
  const display = shell.win.screen.display;
  const [left, top] = windowOfRole(display, 'main')!.corner;
  clickAt(display, [Math.round(left + box!.x), Math.round(top + box!.y)]);
}

/**
 * A data disk at `<home>/disk`, named in a mount table that the program reads in place of the
 * system's (`QUORIX_MOUNT_TABLE` = `mounts`); the archive folder is made on it as `root`. With
 * `make` false the disk's folder is left for the test to make.
 */
export function fakeDataDisk(home: string, make = true): { disk: string; mounts: string; root: string } {
  const disk = join(home, 'disk');
  if (make) mkdirSync(disk, { recursive: true });
  const mounts = join(home, 'mounts');
  writeFileSync(mounts, `/dev/root / ext4 rw 0 0\n/dev/sdz1 ${disk} ext4 rw,relatime 0 0\n`);
  return { disk, mounts, root: join(disk, 'VELORA') };
}

/**
 * A probe (for `until`) of the page settled on the program's base: a base the page stored itself,
 * when the program would take it, has gone to the program (which then loads the page once more).
 */
export const PAGE_ON_SHELL_BASE = `return document.readyState === 'complete' &&
  !(window.__QUORIX__?.apiBase?.takesPageStored && localStorage.getItem('quorix_api_base'));`;

/**
 * Registers the set-up and tear-down of a window of `screen`'s size, with `env` added to the
 * program's environment (a function of the service's address when the run must name it). Before
 * the tests, `prepare` runs in the first page with the service's address as `args[0]`, and the
 * driver then reloads the page (a reload the script starts itself can overtake the script's own
 * answer on a busy machine). `layout` fills the home with the stand-in's address before the
 * program first starts there. With `service` no stand-in starts in this process: `service` fills
 * the home and starts the service the program is to use (the local service as `./run.sh` starts
 * it), and the tests reach it through `shell.service`.
 */
export function useDesktopShell(options: {
  name: string;
  screen: { width: number; height: number };
  env?: Record<string, string> | ((standinUrl: string) => Record<string, string>);
  prepare?: string;
  layout?: (home: string, standinUrl: string) => void;
  service?: (home: string) => Promise<ServiceOfRun>;
  /**
   * A local base the program has not been told to trust yet (one the page stored before, taken
   * over at the start; one an earlier build saved) is asked about at the start: by default the
   * question is answered 不信任 before the tests begin ("decline"), or 信任 ("trust"); "leave"
   * leaves it to them.
   */
  trustAtStart?: 'decline' | 'trust' | 'leave';
}): DesktopShell {
  let standin: LocalService | undefined;
  let service: ServiceOfRun | undefined;
  let win: DesktopWindow | undefined;
  const keepShots = !!process.env.QUORIX_SHELL_SHOTS;
  const shots = process.env.QUORIX_SHELL_SHOTS || mkdtempSync(join(tmpdir(), `${options.name}-shots-`));
  const home = tempHome(`${options.name}-`);
  let lastWait = '';
  // When the waits of the running test must end (0 between tests, where a wait only catches a
  // hang: an export or a composition by ffmpeg on two loaded cores has taken more than a minute).
  let waitsEnd = 0;
  const waitLimit = () => (waitsEnd ? Math.max(0, waitsEnd - Date.now()) : 180_000);

  const shell: DesktopShell = {
    get win() {
      if (!win) throw new Error('the desktop window is not open');
      return win;
    },
    get standin() {
      if (!standin) throw new Error('the stand-in service is not running');
      return standin;
    },
    get service() {
      const s = service ?? standin;
      if (!s) throw new Error('no service is running');
      return s;
    },
    home,
    shots,
    async inPage<T>(body: string, ...args: unknown[]): Promise<T> {
      let r;
      try {
        r = await shell.win.driver.page<T>(body, ...args);
      } catch (e) {
        // The driver lost the page (it crashed or hung): what the program wrote last says why
        // (and the driver's error, for a page that stopped answering, its processes' stacks).
        const out = shell.win.driver.out;
        const tail = `${out.stdout}\n${out.stderr}`.trim().slice(-3000);
        throw new Error(
          `${e instanceof Error ? e.message : String(e)}\n-- the program's last output --\n${tail}`,
        );
      }
      if (r.error) throw new Error(r.error);
      return r.value as T;
    },
    get lastWait() {
      return lastWait;
    },
    get programPid() {
      const pid = shell.win.driver.program?.pid;
      if (!pid) throw new Error("the program's process is not watched");
      return pid;
    },
    get ended() {
      return shell.win.driver.ended;
    },
    // Each wait first makes sure the page records its toasts, so a toast of a few seconds is
    // not missed between two looks on a busy machine; a wait that runs out names the last of
    // them (a refusal shown for a few seconds is often why the awaited text never came).
    until: async (what, body) => {
      try {
        return await shell.waitFor(
          what,
          async () => (await shell.inPage<boolean>(`${RECORD_TOASTS}\n${body}`)) === true,
        );
      } catch (e) {
        if (shell.ended.aborted || !(e instanceof Error)) throw e;
        const toasts = await shell
          .inPage<string[]>(`return window.__seenToasts ? [...window.__seenToasts].slice(-8) : [];`)
          .catch(() => []);
        if (toasts.length) e.message += `; toasts seen: ${toasts.map((t) => `「${t}」`).join(' ')}`;
        throw e;
      }
    },
    waitFor: (what, probe, everyMs = 250) => {
      lastWait = what;
      return waitFor(what, probe, waitLimit(), everyMs, shell.ended);
    },
    reload: async () => {
      await shell.until('the players settled before the reload', PLAYERS_SETTLED);
      await shell.win.driver.reload();
    },
    said: (since = { out: 0, err: 0 }) => {
      const { stdout, stderr } = shell.win.driver.out;
      return `${stdout.slice(since.out)}\n${stderr.slice(since.err)}`;
    },
    mark: () => ({ out: shell.win.driver.out.stdout.length, err: shell.win.driver.out.stderr.length }),
    answerTrust: async (trusted) => {
      const display = shell.win.screen.display;
      await shell.waitFor('the shell asking whether to trust the base', () =>
        windowOfRole(display, TRUST_QUESTION_ROLE),
      );
      // The keys go once each time the buttons take keys (a key typed while they are held is no
      // answer, and typed twice, Tab would move on from 信任).
      // The pointer goes over it first, so that it has the keys (should it get them back only
      // then, its buttons are held again, and the keys go the next time they take keys).
      let sent = 0;
      await shell.waitFor(`the question answered ${trusted ? '信任' : '不信任'}`, () => {
        const question = windowOfRole(display, TRUST_QUESTION_ROLE);
        if (!question) return true;
        const said = shell.said();
        const open = count(said, TRUST_OPEN_LINE);
        if (open > sent && said.lastIndexOf(TRUST_OPEN_LINE) > said.lastIndexOf(TRUST_HELD_LINE)) {
          sent = open;
          pressKeys(display, trusted ? ['Tab', 'space'] : ['Escape'], question.at);
        }
        return false;
      });
    },
  };

  beforeAll(async () => {
    if (options.service) {
      service = await options.service(home);
    } else {
      standin = await startService();
      options.layout?.(home, standin.url);
    }
    const url = shell.service.url;
    const env = typeof options.env === 'function' ? options.env(url) : options.env;
    // The cores of an earlier run go; a window opened again below keeps those of the first.
    freshCores(options.name);
    const start = async () => {
      win = await openWindow(BIN, { home, ...options.screen, env, name: options.name, fresh: false });
      win.driver.during = () => {
        const test = expect.getState().currentTestName;
        const wait = lastWait ? `, waiting for "${lastWait}"` : '';
        return test ? `"${test}"${wait}` : `the window's set-up or tear-down${wait}`;
      };
      if (options.prepare !== undefined) {
        await shell.inPage(options.prepare, url);
        await win.driver.reload();
      }
      // A base the page stored itself goes to the program at the start, and the page then loads
      // once more: the tests begin on that page.
      await shell.until("the page on the program's base", PAGE_ON_SHELL_BASE);
      const atStart = options.trustAtStart ?? 'decline';
      if (
        atStart !== 'leave' &&
        (await shell.inPage<boolean>(`return window.__QUORIX__?.apiBase?.trust === 'unconfirmed';`))
      )
        await shell.answerTrust(atStart === 'trust');
    };
    try {
      await start();
    } catch (e) {
      // WebKit has lost the page of a window that was just starting, on a loaded machine (the
      // driver then ends the session): the start is made once more, in a fresh window.
      if (!/invalid session id|page crash or hang/.test(String(e))) throw e;
      console.warn(`${options.name}: the window lost its page while it started; opening it again`);
      await win?.close();
      await start();
    }
  }, 180_000);

  beforeEach((ctx) => {
    const { timeout } = ctx.task;
    waitsEnd = Date.now() + Math.max(timeout / 2, timeout - 20_000);
    lastWait = '';
  });
  afterEach(() => {
    waitsEnd = 0;
  });

  afterAll(async () => {
    await win?.close();
    await standin?.close();
    await service?.close();
    rmSync(home, { recursive: true, force: true });
    if (!keepShots) rmSync(shots, { recursive: true, force: true });
  }, 60_000);

  return shell;
}

export interface Road {
  /**
   * One step of the road, named "NN words: what it shows"; a step after a broken one is skipped,
   * and each leaves a screenshot `NN-words.png` (or `NN-words-failed.png`).
   */
  step(name: string, body: () => Promise<void>, timeout?: number, skip?: string): void;
  /** A screenshot of the screen; `settled` first lets the page draw its last change. */
  snap(name: string, settled?: boolean): Promise<void>;
  /** Clicks the element once it is there. */
  click(selector: string): Promise<unknown>;
  /** Clicks the first of `selector` whose text is `text`, once it is there. */
  clickText(selector: string, text: string): Promise<unknown>;
  visible(selector: string): Promise<unknown>;
  /** Waits until the page shows `text`, or showed it in a toast since the wait began or before. */
  textShown(what: string, text: string | RegExp): Promise<unknown>;
  textOf(selector: string): Promise<string>;
  /** Sets a field's value as typing would. */
  fill(selector: string, value: string): Promise<unknown>;
}

/**
 * The steps and page actions of a road walked in the window of `shell`: its screenshots go to
 * `artefacts` (kept after the run), each step has `timeout` unless it names its own.
 */
export function useRoad(
  shell: DesktopShell,
  options: { artefacts: string; screen: { width: number; height: number }; timeout: number },
): Road {
  const { inPage, until } = shell;
  let broken = '';
  async function snap(name: string, settled = true) {
    mkdirSync(options.artefacts, { recursive: true });
    if (settled)
      await inPage(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);
    screenshot(
      shell.win.screen.display,
      options.screen.width,
      options.screen.height,
      join(options.artefacts, `${name}.png`),
    );
  }
  function step(name: string, body: () => Promise<void>, timeout = options.timeout, skip = '') {
    it(
      name,
      async (ctx: TestContext) => {
        if (skip) ctx.skip(skip);
        if (broken) ctx.skip(`the road broke at "${broken}"`);
        const [no, ...words] = name.split(':')[0]!.split(' ');
        const label = `${no!.padStart(2, '0')}-${words.join('-')}`;
        const started = Date.now();
        let timer: ReturnType<typeof setTimeout> | undefined;
        // A program that ends fails the step at once, whatever the step waits for.
        const died = whenAborted(shell.ended);
        // The step ends itself a little before the runner would: a step the runner cut off
        // would run on beside the next one, and the road would not know it broke.
        const deadline = new Promise<never>((_ok, fail) => {
          timer = setTimeout(
            () =>
              fail(
                new Error(
                  `the step ran out of time after ${Math.round((Date.now() - started) / 1000)} s; the last wait was for "${shell.lastWait}"`,
                ),
              ),
            timeout - 15_000,
          );
        });
        try {
          await Promise.race([body(), deadline, died]);
          await snap(label);
        } catch (e) {
          broken = name;
          // The page may be the thing that hangs: the screen as it is.
          await snap(`${label}-failed`, false).catch(() => undefined);
          throw e;
        } finally {
          clearTimeout(timer);
          died.cancel();
        }
      },
      timeout,
    );
  }
  // Clicks wait for their element, and for it to take clicks: a click right after a route change
  // or a dialog opening would otherwise race the page (a button the page has not enabled yet
  // takes the click and does nothing), and while the connection gate covers the page (a probe
  // that a busy machine answered late) a user's click reaches nothing behind it.
  const takesClicks = `(el) => !!el && !el.disabled && !el.classList.contains('is-disabled') &&
       !document.querySelector('[data-testid=connectivity-gate]')`;
  const click = (selector: string) =>
    until(
      selector,
      `const el = document.querySelector(${JSON.stringify(selector)});
       if (!(${takesClicks})(el)) return false;
       el.click();
       return true;`,
    );
  const clickText = (selector: string, text: string) =>
    until(
      `${selector} "${text}"`,
      `const el = [...document.querySelectorAll(${JSON.stringify(selector)})].find((e) => e.textContent.trim() === ${JSON.stringify(text)});
       if (!(${takesClicks})(el)) return false;
       el.click();
       return true;`,
    );
  const visible = (selector: string) =>
    until(selector, `return !!document.querySelector(${JSON.stringify(selector)});`);
  const textShown = (what: string, text: string | RegExp) => {
    const test =
      typeof text === 'string'
        ? `((t) => t.includes(${JSON.stringify(text)}))`
        : `((t) => new RegExp(${JSON.stringify(text.source)}, ${JSON.stringify(text.flags)}).test(t))`;
    return until(
      what,
      `const shows = ${test};
       return shows(document.body.innerText) || [...window.__seenToasts].some(shows);`,
    );
  };
  const textOf = (selector: string) =>
    inPage<string>(`return document.querySelector(${JSON.stringify(selector)})?.innerText ?? '';`);
  const fill = (selector: string, value: string) =>
    inPage(
      `const el = document.querySelector(${JSON.stringify(selector)});
       el.value = args[0];
       el.dispatchEvent(new Event('input', { bubbles: true }));`,
      value,
    );
  return { step, snap, click, clickText, visible, textShown, textOf, fill };
}
