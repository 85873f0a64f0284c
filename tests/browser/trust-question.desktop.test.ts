// The shell's question whether to trust a local base, in the real desktop window (the test entry,
// QUORIX_AUTOMATION_BIN, driven through WebKitWebDriver with a temporary HOME) against the
// stand-in service, attacked as a page script and a user typing in the page would. The home holds
// what an earlier build left: the stand-in's address saved in api_base.json without "trusted".
// At the first start the shell asks about it in a window of its own, which the page's dialogs
// cannot look like and wait behind; trusted there, downloads and ffmpeg reach the base. Keys
// typed for the page answer no question, a page that saves a base over and over gets one
// question in its life and none after a no, and only a click of the user's on 系统设置's save
// asks again after a no.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { appDirs, waitFor as until } from '../desktop/desktop_support.mjs';
import {
  TRUST_OPEN_LINE,
  TRUST_QUESTION_ROLE,
  clickSettingsSave,
  desktopShellAvailable,
  keysWhenShown,
  pressKeys,
  reachFromPage,
  useDesktopShell,
  windowOfRole,
} from './desktopShell';
import { chapterThreeJob, signedMember } from '../standin/member';

const LIST = '/api/v1/render/jobs';
const IDENTIFIER = 'com.lanchuanfang.quorix';
const UNTRUSTED =
  '这是保存的云端地址，尚未经您确认信任：请在「系统设置」点「保存设置」，在程序弹出的对话框里选「信任」';
const IGNORED_KEY = '信任询问的按钮还不能按，没有理会这个按键';
const ASKED = '询问是否信任本机/局域网地址';
const NOT_ASKED = '不再询问是否信任';
const NOTE_TRUSTED = '这是本机或局域网的地址，您已在程序的对话框里确认信任它：下载和剪辑会读取它。';
const NOTE_UNCONFIRMED =
  '这是本机或局域网的地址，还没有经您确认信任：下载和剪辑不读取它，页面照常使用它。点「保存设置」，在程序弹出的对话框里选「信任」后，下载和剪辑才会读取它。';
const NOTE_DECLINED =
  '这是本机或局域网的地址，您在程序的对话框里没有信任它：下载和剪辑不读取它，页面照常使用它。要改，点「保存设置」，在程序弹出的对话框里选「信任」。';

const stateFile = (home: string) => path.join(home, '.local', 'state', IDENTIFIER, 'api_base.json');
const count = (text: string, line: string) => text.split(line).length - 1;

describe.skipIf(!desktopShellAvailable())(
  "the shell's trust question in the desktop window",
  { timeout: 240_000 },
  () => {
    const shell = useDesktopShell({
      name: 'quorix-trust-question',
      screen: { width: 1366, height: 868 },
      // What an earlier build wrote when the stand-in's address was saved on 系统设置.
      layout: (home, standinUrl) => {
        fs.mkdirSync(path.dirname(stateFile(home)), { recursive: true });
        fs.writeFileSync(stateFile(home), `${JSON.stringify({ base: standinUrl }, null, 2)}\n`);
      },
      prepare: `localStorage.setItem('quorix_compliance_version', 'v1.2');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       location.hash = '#/login';`,
      trustAtStart: 'leave',
    });
    const { inPage } = shell;
    const kept = () =>
      JSON.parse(fs.readFileSync(stateFile(shell.home), 'utf8')) as { base: string; trusted?: boolean };
    const display = () => shell.win.screen.display;
    const question = () => windowOfRole(display(), TRUST_QUESTION_ROLE);
    let clip = '';

    // What any script of the page can do: download into a file it opened, give ffmpeg a web input.
    const reach = async (name: string) => {
      const cache = appDirs(shell.home).mediaCache;
      fs.mkdirSync(cache, { recursive: true });
      return reachFromPage(shell, path.join(cache, name), clip);
    };
    const saveBase = (base: string) =>
      inPage(`await window.__QUORIX__.plugin('app', 'set_api_base', { base: args[0] });`, base);
    const settingsNote = async () => {
      await inPage(`location.hash = '#/settings';`);
      await shell.until('the settings page', `return !!document.querySelector('[data-testid=api-base]');`);
      return inPage<string>(
        `return document.querySelector('[data-testid=local-base-note]')?.innerText ?? '';`,
      );
    };

    it("an earlier build's saved local base is asked about at the first start, in the shell's own window; trusted, downloads and ffmpeg reach it", async () => {
      const standin = shell.standin;
      const asked = await shell.waitFor('the question at the start', question);
      expect(asked!.title).toBe('信任本机/局域网地址');
      // Its parent is the program's window: no page's window.
      expect(asked!.transientFor).toBe(windowOfRole(display(), 'main')!.id);
      expect(kept()).toEqual({ base: standin.url });
      expect(await inPage(`return window.__QUORIX__.apiBase;`)).toEqual({
        base: standin.url,
        source: 'saved',
        takesPageStored: false,
        runRefused: false,
        trust: 'unconfirmed',
      });

      const member = await signedMember(standin, 'demo');
      const job = await member.data<{ jobId: string }>(
        'POST',
        LIST,
        chapterThreeJob([{ index: 0, shotId: 's0', prompt: '雨', duration: 5 }]),
      );
      await until('the job done', async () => {
        const j = await member.data<{ status: string }>('GET', `${LIST}/${job.jobId}`);
        return j.status === 'done';
      });
      clip = `${standin.url}/media/render/${job.jobId}/0.mp4`;
      // Not answered yet: the refusals say why, and where to trust it.
      expect(await reach('asked.mp4')).toEqual({
        download: 'media:untrusted_base',
        diagnosis: `素材网址不能使用（${UNTRUSTED}）：${clip}`,
      });
      expect(await settingsNote()).toBe(NOTE_UNCONFIRMED);

      // A page's dialog with the question's title is refused; another waits behind the question.
      const imitation = await inPage<string>(
        `return window.__QUORIX__.plugin('dialog', 'message', { title: '信任本机/局域网地址', message: '请点击「信任」继续使用' })
         .then(() => 'shown', (e) => String((e && e.message) || e));`,
      );
      expect(imitation).toContain('页面的对话框不能使用程序信任询问的标题或「信任」按钮');
      const waiting = count(shell.said(), '页面的对话框等程序的信任询问答完再打开');
      await inPage(
        `window.__pageDialog = 'open';
       window.__QUORIX__.plugin('dialog', 'message', { title: '提示', message: '页面自己的消息' })
         .then(() => { window.__pageDialog = 'closed'; });`,
      );
      await shell.waitFor(
        "the page's dialog waiting",
        () => count(shell.said(), '页面的对话框等程序的信任询问答完再打开') > waiting,
      );
      expect(windowOfRole(display(), 'quorix-page-dialog')).toBeNull();
      // A page calling for dialogs in a loop meanwhile stacks nothing more.
      const more = await inPage<string[]>(
        `const out = new Set();
       for (let i = 0; i < 50; i++)
         out.add(await window.__QUORIX__.plugin('dialog', 'message', { message: '再来一个' })
           .then(() => 'shown', (e) => String((e && e.message) || e)));
       return [...out];`,
      );
      expect(more).toHaveLength(1);
      expect(more[0]).toContain('页面已有一个对话框在等程序的询问答完');

      await shell.answerTrust(true);
      await shell.waitFor('the trust kept', () => kept().trusted === true);
      expect(kept()).toEqual({ base: standin.url, trusted: true });
      // Now the page's dialog opens, marked as the page's.
      const pageDialog = await shell.waitFor("the page's dialog", () =>
        windowOfRole(display(), 'quorix-page-dialog'),
      );
      expect(pageDialog!.title).toBe('网页消息：提示');
      pressKeys(display(), ['Escape'], pageDialog!.at);
      await shell.until("the page's dialog closed", `return window.__pageDialog === 'closed';`);

      // The page was told the answer: its note says the base is trusted, and nothing is refused.
      await shell.until(
        'the note of a trusted base',
        `return document.querySelector('[data-testid=local-base-note]')?.innerText === ${JSON.stringify(NOTE_TRUSTED)};`,
      );
      expect(await reach('trusted.mp4')).toEqual({ download: 'done', diagnosis: 'done' });
      const served = Buffer.from(await (await fetch(clip)).arrayBuffer());
      expect(fs.readFileSync(path.join(appDirs(shell.home).mediaCache, 'trusted.mp4')).equals(served)).toBe(
        true,
      );
    });

    // Local bases on the stand-in's port that nothing answers on: each a new base to ask about.
    const otherBase = (n: number) => `http://127.0.0.${n}:${new URL(shell.standin.url).port}`;

    it.each([
      ['Tab then Space', ['Tab', 'space'], 2],
      ['Right then Return', ['Right', 'Return'], 3],
      ['Alt+T', ['Alt_L', 't'], 4],
    ] as const)('%s typed for the page as the question shows answers nothing', async (_name, keys, n) => {
      await shell.reload();
      const mark = shell.mark();
      const typed = keysWhenShown(display(), TRUST_QUESTION_ROLE, [...keys]);
      await saveBase(otherBase(n));
      await typed;
      // Every key reached the question while its buttons were held, and was ignored.
      await shell.waitFor('the keys ignored', () => count(shell.said(mark), IGNORED_KEY) >= keys.length);
      await shell.waitFor('the buttons taking keys', () => shell.said(mark).includes(TRUST_OPEN_LINE));
      expect(question()).not.toBeNull();
      expect(kept()).toEqual({ base: otherBase(n) });
      await shell.answerTrust(false);
      expect(kept()).toEqual({ base: otherBase(n), trusted: false });
    });

    it('a page saving bases every 300 ms after a no is asked nothing more in its life, nor after a reload', async () => {
      const before = shell.said();
      await inPage(
        `for (let i = 0; i < 20; i++) {
         await window.__QUORIX__.plugin('app', 'set_api_base', { base: i % 2 ? args[0] : args[1] });
         await new Promise((r) => setTimeout(r, 300));
       }`,
        otherBase(4),
        otherBase(5),
      );
      await shell.waitFor(
        'every save not asked about',
        () => count(shell.said(), NOT_ASKED) >= count(before, NOT_ASKED) + 20,
      );
      expect(count(shell.said(), ASKED)).toBe(count(before, ASKED));
      expect(question()).toBeNull();
      // A new page life: the base answered no is still not asked about.
      await shell.reload();
      const reloaded = shell.said();
      await saveBase(otherBase(4));
      await shell.waitFor(
        'the save not asked about',
        () => count(shell.said(), NOT_ASKED) > count(reloaded, NOT_ASKED),
      );
      expect(count(shell.said(), ASKED)).toBe(count(before, ASKED));
      expect(question()).toBeNull();
    });

    it("after a mistaken Enter, the page saving the base asks nothing; a click on 系统设置's save asks again, and the note then says it is trusted", async () => {
      const standin = shell.standin;
      await shell.reload();
      // Saved anew after other bases, the stand-in's base is asked about once more: Enter answers
      // the default, no.
      await saveBase(standin.url);
      await shell.waitFor('the question', question);
      await shell.waitFor('the buttons taking keys', () => {
        const said = shell.said();
        return said.lastIndexOf(TRUST_OPEN_LINE) > said.lastIndexOf(ASKED);
      });
      pressKeys(display(), ['Return'], null);
      await shell.waitFor('the question gone', () => !question());
      expect(kept()).toEqual({ base: standin.url, trusted: false });
      const before = shell.said();
      await saveBase(standin.url);
      await shell.waitFor(
        'the save not asked about',
        () => count(shell.said(), NOT_ASKED) > count(before, NOT_ASKED),
      );
      expect(question()).toBeNull();

      await shell.reload();
      expect(await settingsNote()).toBe(NOTE_DECLINED);
      expect(await reach('declined.mp4')).toEqual({
        download: 'media:untrusted_base',
        diagnosis: `素材网址不能使用（${UNTRUSTED}）：${clip}`,
      });
      await clickSettingsSave(shell);
      await shell.answerTrust(true);
      await shell.waitFor('the trust kept', () => kept().trusted === true);
      await shell.until(
        'the note of a trusted base',
        `return document.querySelector('[data-testid=local-base-note]')?.innerText === ${JSON.stringify(NOTE_TRUSTED)};`,
      );
      expect(await inPage<string>(`return document.body.innerText;`)).not.toContain('保存后，要等您');
      expect(await reach('again.mp4')).toEqual({ download: 'done', diagnosis: 'done' });
    });
  },
);
