// The content-security policy of the application page in the real desktop window, started with
// QUORIX_API_BASE naming the stand-in service: the program's test entry (QUORIX_AUTOMATION_BIN,
// built by the desktop tests) is driven through WebKitWebDriver. Inline script and eval are
// refused while the bridge, the sign-in captcha's frame, the QR frames and the connections to the
// service keep working.

import { describe, expect, it } from 'vitest';
import { desktopShellAvailable, useDesktopShell } from './desktopShell';
import { signinControl } from './shellBuild';

// Notes the page's policy violations (directive and blocked address) from now on.
const WATCH = `window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__violations.push({ directive: e.effectiveDirective || e.violatedDirective, blocked: e.blockedURI }));`;

describe.skipIf(!desktopShellAvailable())(
  'the page policy in the desktop window',
  { timeout: 120_000 },
  () => {
    const shell = useDesktopShell({
      name: 'quorix-page-policy',
      screen: { width: 1366, height: 868 },
      env: (standinUrl) => ({ QUORIX_API_BASE: standinUrl }),
      prepare: `localStorage.setItem('quorix_compliance_version', 'v1.2');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       location.hash = '#/login';`,
    });
    const { inPage, until } = shell;

    /** The sign-in page at `hash`, loaded afresh (so it reads the stand-in's settings again). */
    async function signinPage(hash: string) {
      await inPage(`location.hash = arguments[0];`, hash);
      await shell.win.driver.reload();
      await until(
        'the sign-in page',
        `return !!document.querySelector('.login-page [data-stage], [data-testid=phone]');`,
      );
      await inPage(WATCH);
    }

    const violations = () =>
      inPage<Array<{ directive: string; blocked: string }>>(`return window.__violations;`);

    it('sends the policy with index.html, naming the base of the run', async () => {
      const headers = await inPage<[string | null, string | null]>(`
      const page = await fetch(new URL('index.html', location.href));
      const script = await fetch(new URL('captcha-frame.js', location.href));
      return [page.headers.get('content-security-policy'), script.headers.get('content-security-policy')];`);
      const [policy, ofScript] = headers;
      expect(ofScript).toBeNull();
      const directives = Object.fromEntries(
        policy!.split(';').map((d) => {
          const [name, ...sources] = d.trim().split(' ');
          return [name, sources.join(' ')];
        }),
      );
      expect(directives).toMatchObject({
        'script-src': "'self' https://o.alicdn.com",
        'object-src': "'none'",
        'base-uri': "'none'",
        'frame-ancestors': "'none'",
      });
      expect(directives['connect-src']!.split(' ')).toEqual(
        expect.arrayContaining(["'self'", 'https:', 'http://127.0.0.1:*', shell.standin.url]),
      );
      expect(directives['frame-src']!.split(' ').at(-1)).toBe(shell.standin.url);
      expect(directives['img-src']!.split(' ').at(-1)).toBe(shell.standin.url);
    });

    it('refuses inline script and eval, and the bridge still answers', async () => {
      await signinPage('#/login');
      const r = await inPage<Record<string, unknown>>(`
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(s);
      const refused = (f) => { try { f(); return 'ran'; } catch (e) { return e.name; } };
      const evalResult = refused(() => eval('1 + 1'));
      const fnResult = refused(() => new Function('return 1')());
      await new Promise((r) => setTimeout(r, 300));
      return {
        inline: typeof window.__inlineRan,
        eval: evalResult,
        fn: fnResult,
        info: await window.__QUORIX__.invoke('get_app_info').then((i) => i.name),
      };`);
      expect(r).toEqual({ inline: 'undefined', eval: 'EvalError', fn: 'EvalError', info: 'quorix' });
      // The inline script and the two evaluations, each reported.
      const refusedScripts = (await violations()).filter((v) => v.directive.startsWith('script-src'));
      expect(refusedScripts.map((v) => v.blocked).sort()).toEqual(['eval', 'eval', 'inline']);
    });

    it('shows the QR frames of both channels and the demonstration code; a frame from elsewhere is refused', async () => {
      await signinControl(shell.standin, 'reset', {});
      await signinControl(shell.standin, 'config', { qr: 'real' });
      await signinPage('#/login');
      await inPage(`document.querySelector('[data-channel=alipay-life]').click();`);
      await until('the Alipay frame', `return !!document.querySelector('iframe[title=支付宝授权登录]');`);
      await inPage(`document.querySelector('[data-channel=wechat-scan]').click();`);
      await until('the WeChat frame', `return !!document.querySelector('iframe[title=微信授权登录]');`);
      expect(
        await inPage<string>(`return document.querySelector('iframe[title=微信授权登录]').src;`),
      ).toMatch(/^https:\/\/open\.weixin\.qq\.com\/connect\/qrconnect\?/);

      await inPage(`const f = document.createElement('iframe');
      f.src = 'https://frames.example.invalid/';
      document.body.appendChild(f);`);
      await until(
        'the refusal of the foreign frame',
        `return window.__violations.some((v) => v.directive === 'frame-src');`,
      );
      // Only the foreign frame (reported by its origin) was refused.
      expect(await violations()).toEqual([
        { directive: 'frame-src', blocked: 'https://frames.example.invalid' },
      ]);

      await signinControl(shell.standin, 'config', { qr: 'mock' });
      await inPage(`document.querySelector('[data-channel=alipay-life]').click();`);
      await until(
        'the demonstration code',
        `return !!document.querySelector('[data-stage=mock] svg, [data-stage=mock] canvas');`,
      );
    });

    it("runs the sign-in captcha frame's script under the policy", async () => {
      await signinControl(shell.standin, 'reset', {});
      await signinControl(shell.standin, 'config', {
        captcha: { enabled: true, sceneId: 'scene-1', prefix: 'px' },
      });
      await signinPage('#/login?tab=sms');
      await until('the captcha frame', `return !!document.querySelector('[data-testid=captcha-frame]');`);
      // The frame answers an init with what became of the hosted script: loaded, or (offline, as a
      // test machine is) a load failure. A frame whose script did not run answers nothing.
      const answer = await inPage<{ type: string; sandbox: string }>(`
      const frame = document.querySelector('[data-testid=captcha-frame]');
      let again;
      return await new Promise((resolve) => {
        window.addEventListener('message', (ev) => {
          if (ev.source === frame.contentWindow && ['loaded', 'load-error'].includes(ev.data && ev.data.type))
            resolve({ type: ev.data.type, sandbox: frame.getAttribute('sandbox') });
        });
        // Again until it answers: the frame may still be loading its script.
        const init = () => frame.contentWindow.postMessage({ type: 'init', sceneId: 'probe', prefix: 'px' }, '*');
        init();
        again = setInterval(init, 500);
        // Past the frame's own 15 s limit for the hosted script.
        setTimeout(() => resolve({ type: 'no answer', sandbox: frame.getAttribute('sandbox') }), 20000);
      }).finally(() => clearInterval(again));`);
      expect(['loaded', 'load-error']).toContain(answer.type);
      expect(answer.sandbox).toBe('allow-scripts');
      expect(await violations()).toEqual([]);
    });

    it('connects to the service named by QUORIX_API_BASE: the demo sign-in reaches the home page', async () => {
      await signinControl(shell.standin, 'reset', {});
      await signinPage('#/login');
      await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
      await until(
        'the home page',
        `return location.hash === '#/home' && !!document.querySelector('[data-testid=user-chip]');`,
      );
      expect(
        shell.standin.requestLog().some((e) => e.path === '/api/v1/auth/demo-login' && e.code === 0),
      ).toBe(true);
      expect(await violations()).toEqual([]);
    });
  },
);
