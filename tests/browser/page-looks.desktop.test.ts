// Every page of the sidebar (and the shot studio) in the real desktop window at the default
// 1280 × 800: a screenshot of each (kept under QUORIX_SHELL_SHOTS), and what the eye would catch
// read from the page itself: the browser's own grey buttons, text touching the sidebar, a page
// wider than the window, words squashed to one character a line, a toast over the top bar.

import { describe, expect, it } from 'vitest';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { screenshot } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable, useDesktopShell } from './desktopShell';

const SCREEN = { width: 1280, height: 800 };

// A book of 22 chapters: the bible's chapter strip must scroll, not squash.
const BOOK = {
  id: 'book-1741314000001',
  title: '雨巷',
  category: '都市',
  synopsis: '看页面的书',
  createdAt: '2025-03-01T00:00:00.000Z',
  updatedAt: '2025-03-07T00:00:00.000Z',
  chapters: Array.from({ length: 22 }, (_, i) => ({
    no: i + 1,
    title: `第${i + 1}回`,
    content: `林晚走进雨巷。“你来了。”沈川说。这是第${i + 1}章的正文。`,
    wordCount: 24,
  })),
};

const PAGES: Array<[string, string]> = [
  ['home', '#/home'],
  ['novel', '#/novel'],
  ['bible', `#/bible?book=${BOOK.id}&chapter=1`],
  ['shots', `#/shots?book=${BOOK.id}&chapter=1`],
  ['jobs', '#/jobs'],
  ['edit', '#/edit'],
  ['works', '#/works'],
  ['library', '#/library'],
  ['cases', '#/cases'],
  ['market', '#/market'],
  ['credits', '#/credits'],
  ['profile', '#/profile'],
  ['settings', '#/settings'],
];

// Read in the page: what looks broken, each as a short description of the element.
const FAULTS = `
  const name = (el) => (el.getAttribute('data-testid') || el.className || el.tagName) + ' 「' + (el.innerText || '').trim().slice(0, 16) + '」';
  const shown = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden'; };
  const content = document.querySelector('[data-testid=layout-content]');
  const side = document.querySelector('[data-testid=sidebar]').getBoundingClientRect();
  const out = { native: [], touching: [], squashed: [], wide: [] };
  for (const b of content.querySelectorAll('button')) {
    if (!shown(b)) continue;
    const cs = getComputedStyle(b);
    if (cs.borderTopStyle === 'outset' || /^rgb\\((239|240), (239|240), (239|240)\\)$/.test(cs.backgroundColor)) out.native.push(name(b));
  }
  for (const el of content.querySelectorAll('*')) {
    if (!shown(el)) continue;
    const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (!own) continue;
    const r = el.getBoundingClientRect();
    if (r.left < side.right + 12 && r.right > side.right) out.touching.push(name(el));
    const size = parseFloat(getComputedStyle(el).fontSize) || 14;
    const text = el.innerText.trim();
    if (text.length >= 2 && r.width < size * 1.6 && r.height > size * 2.6) out.squashed.push(name(el));
  }
  if (content.scrollWidth > content.clientWidth + 1) out.wide.push('content ' + content.scrollWidth + ' > ' + content.clientWidth);
  return out;
`;

describe.skipIf(!desktopShellAvailable())('the pages at 1280 × 800', { timeout: 300_000 }, () => {
  const shell = useDesktopShell({
    name: 'quorix-page-looks',
    screen: SCREEN,
    prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');
       localStorage.setItem('quorix_compliance_version', 'v1.2');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       localStorage.setItem('quorix_archive_import_prompted', '1');
       localStorage.setItem('quorix_novels', ${JSON.stringify(JSON.stringify([BOOK]))});
       location.hash = '#/login';`,
  });
  const { inPage, until } = shell;
  const settled = () =>
    inPage(`await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`);

  it('draws every page without grey native buttons, clipped, squashed or touching text', async () => {
    mkdirSync(shell.shots, { recursive: true });
    await until('the sign-in page', `return !!document.querySelector('[data-testid=demo-login]');`);
    await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
    await until('the main layout', `return location.hash === '#/home';`);
    const found: Record<string, unknown> = {};
    for (const [page, hash] of PAGES) {
      await inPage(`location.hash = ${JSON.stringify(hash)};`);
      await until(
        `the ${page} page`,
        `const c = document.querySelector('[data-testid=layout-content]');
         return !!c && c.innerText.trim().length > 0 && !document.querySelector('.is-loading');`,
      );
      await settled();
      await screenshot(
        shell.win.screen.display,
        SCREEN.width,
        SCREEN.height,
        join(shell.shots, `${page}.png`),
      );
      const faults = await inPage<Record<string, string[]>>(FAULTS);
      const bad = Object.fromEntries(Object.entries(faults).filter(([, v]) => v.length));
      if (Object.keys(bad).length) found[page] = bad;
    }
    expect(found).toEqual({});
  });

  it('opens a wide toast below the top bar', async () => {
    await inPage(`location.hash = '#/settings';`);
    await until('the settings page', `return !!document.querySelector('[data-testid=settings-view]');`);
    // An address the settings refuse: the refusal is a toast, and nothing is saved.
    await inPage(
      `const input = document.querySelector('[data-testid=api-base]');
       input.value = 'ftp://例子';
       input.dispatchEvent(new Event('input'));
       document.querySelector('[data-testid=settings-save]').click();`,
    );
    // The toast slides in from the top: it must come to rest below the bar (a toast that stays
    // over the bar leaves this wait to run out).
    await until(
      'the toast below the top bar',
      `const m = document.querySelector('.el-message');
       const bar = document.querySelector('[data-testid=topbar]');
       return !!m && !!bar && m.getBoundingClientRect().top >= bar.getBoundingClientRect().bottom;`,
    );
    await settled();
    const at = await inPage<{ bar: number; toast: number }>(
      `return {
         bar: document.querySelector('[data-testid=topbar]').getBoundingClientRect().bottom,
         toast: document.querySelector('.el-message').getBoundingClientRect().top,
       };`,
    );
    await screenshot(shell.win.screen.display, SCREEN.width, SCREEN.height, join(shell.shots, 'toast.png'));
    expect(at.toast).toBeGreaterThanOrEqual(at.bar);
  });
});
