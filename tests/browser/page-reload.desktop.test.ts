// F5 and Ctrl+R pressed on the X server in the real desktop window, where something is not saved
// yet: the editor's timeline with an unsaved edit asks as leaving it does (「留在这里」 keeps the
// edit, 「不保存，继续」 loads the page again), and the novel studio's text still waiting for its
// one-second save is stored before the page loads again.
import { describe, expect, it } from 'vitest';
import { PLAYERS_SETTLED, desktopShellAvailable, pressKeys, useDesktopShell } from './desktopShell';
import { standinControl } from '../standin/control';

const BOOK = {
  id: 'book-1767225600000',
  title: '刷新之前',
  category: '未分类',
  synopsis: '',
  chapters: [{ no: 1, title: '开端', content: '第一句。', wordCount: 0 }],
  createdAt: '2026-01-01T00:00:00.000Z',
  updatedAt: '2026-01-01T00:00:00.000Z',
};

const QUESTION = '当前时间轴还有改动没保存，刷新页面就全没了。';

describe.skipIf(!desktopShellAvailable())(
  'loading the page again by key in the desktop window',
  { timeout: 240_000 },
  () => {
    const shell = useDesktopShell({
      name: 'quorix-page-reload',
      screen: { width: 1366, height: 868 },
      env: (standinUrl) => ({ QUORIX_API_BASE: standinUrl }),
      prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');
       localStorage.setItem('quorix_compliance_version', 'v1.2');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       localStorage.setItem('quorix_novels', ${JSON.stringify(JSON.stringify([BOOK]))});
       location.hash = '#/login';`,
    });
    const { inPage, until } = shell;
    const press = (keys: string[]) => pressKeys(shell.win.screen.display, keys);
    // The page marks itself; a page loaded again has no mark.
    const mark = () => inPage(`window.__beforeReload = true;`);
    const loadedAgain = (by: string) =>
      until(
        `the page loaded again by ${by}`,
        `return !window.__beforeReload && !!window.__QUORIX__ && document.readyState === 'complete';`,
      );
    const choose = (choice: string) =>
      until(
        `「${choice}」`,
        `const b = [...document.querySelectorAll('.el-message-box button')].find((e) => e.textContent.trim() === ${JSON.stringify(choice)});
       if (!b) return false;
       b.click();
       return true;`,
      );
    const questionShown = () =>
      until(
        'the unsaved question',
        `return [...document.querySelectorAll('.el-message-box')].some((b) => b.innerText.includes(${JSON.stringify(QUESTION)}) && b.offsetParent !== null);`,
      );
    const clipCount = () =>
      inPage<number>(`return document.querySelectorAll('[data-testid=edit-clip]').length;`);

    it('an unsaved edit in the editor: the question shows, 「留在这里」 keeps it, 「不保存，继续」 loads the page', async () => {
      await until('the sign-in page', `return !!document.querySelector('[data-testid=demo-login]');`);
      await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
      await until('the home page', `return location.hash === '#/home';`);

      const jobId = await standinControl(shell.standin).seedRenderJob({
        title: '刷新测试',
        chapterNo: 1,
        shots: [{ prompt: '开场', seconds: 3 }],
      });
      const clips = [
        {
          taskId: `${jobId}:0`,
          title: '刷新测试 · 镜头1',
          videoUrl: `${shell.standin.url}/media/render/${jobId}/0.mp4`,
          seconds: 3,
          chapterNo: 1,
          shotIndex: 1,
        },
      ];
      await inPage(
        `sessionStorage.setItem('quorix_edit_handoff', args[0]); location.hash = '#/edit';`,
        JSON.stringify({ clips, label: '刷新测试', at: Date.now() }),
      );
      await until(
        'the hand-off on the timeline',
        `return document.querySelectorAll('[data-testid=edit-clip]').length === 1;`,
      );
      await until('the players settled', PLAYERS_SETTLED);
      // An edit: the clip split in its middle.
      await inPage(`
      const tl = document.querySelector('[data-testid=edit-timeline]');
      const origin = tl.getBoundingClientRect().left + tl.clientLeft - tl.scrollLeft;
      const ruler = document.querySelector('[data-testid=edit-ruler]');
      const y = ruler.getBoundingClientRect().top + 5;
      const x = origin + 1.5 * Number(tl.dataset.zoom);
      ruler.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, clientX: x, clientY: y, button: 0 }));
      window.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, clientX: x, clientY: y }));`);
      await until(
        'the split tool',
        `const b = document.querySelector('[data-testid=tool-split]'); return !!b && !b.disabled;`,
      );
      await inPage(`document.querySelector('[data-testid=tool-split]').click();`);
      await until('two clips', `return document.querySelectorAll('[data-testid=edit-clip]').length === 2;`);

      await mark();
      press(['F5']);
      await questionShown();
      await choose('留在这里');
      await until(
        'the question closed',
        `return ![...document.querySelectorAll('.el-message-box')].some((b) => b.offsetParent !== null);`,
      );
      // The same page, the edit kept: Ctrl+R asks again on it.
      await until('the players settled', PLAYERS_SETTLED);
      press(['Control_L', 'r']);
      await questionShown();
      expect(await inPage<boolean>(`return window.__beforeReload === true;`)).toBe(true);
      expect(await clipCount()).toBe(2);
      await choose('不保存，继续');
      await loadedAgain('Ctrl+R after 「不保存，继续」');
      expect(await inPage<string>(`return location.hash;`)).toBe('#/edit');
    });

    it("the novel studio's text waiting for its automatic save is stored before F5 loads the page", async () => {
      await inPage(`location.hash = '#/novel';`);
      await until(
        'the chapter tree',
        `return !!document.querySelector('[data-testid=shelf-chapter] .ns-ch');`,
      );
      await inPage(`document.querySelector('[data-testid=shelf-chapter] .ns-ch').click();`);
      await until('the editor', `return !!document.querySelector('[data-testid=chapter-content]');`);
      // The page's one-second timers are held, so the text surely still waits when F5 comes.
      await inPage(`
      const plain = window.setTimeout.bind(window);
      window.setTimeout = (fn, ms, ...rest) => (ms === 1000 ? 0 : plain(fn, ms, ...rest));
      const t = document.querySelector('[data-testid=chapter-content]');
      t.value = '第一句。刷新前刚写下的第二句。';
      t.dispatchEvent(new Event('input', { bubbles: true }));
      window.__beforeReload = true;`);
      const stored = () =>
        inPage<string>(`return JSON.parse(localStorage.getItem('quorix_novels'))[0].chapters[0].content;`);
      expect(await stored()).toBe('第一句。');
      press(['F5']);
      await loadedAgain('F5');
      expect(await stored()).toBe('第一句。刷新前刚写下的第二句。');
    });
  },
);
