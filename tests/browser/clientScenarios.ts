// Scenarios of the cloud client against the real stand-in service. The same code runs in Node
// (Vitest) and inside a test page in headless Chromium; each scenario starts from a fresh page
// state: no signing session, no pins, the stand-in reset, the stand-in as the custom API base.

import type * as Api from '../../web/api/index';
import type { useConnectivityStore } from '../../web/stores/connectivity';
import { standinControl, type StandinAddress, type StandinControl } from '../standin/control';
import type { LogEntry } from '../../service/server';

export interface Shown {
  kind: 'toast' | 'alert';
  type?: string;
  text: string;
  title?: string;
}

export interface ScenarioEnv {
  api: typeof Api;
  connectivity: ReturnType<typeof useConnectivityStore>;
  control: StandinControl;
  /** http://127.0.0.1:<port> and http://localhost:<port>: one service, two bases. */
  base: string;
  altBase: string;
  /** What the standard error UI showed. */
  shown: Shown[];
  /** The login session the client sees. */
  session: { token: string | null; cleared: number };
  /** Fixes the page's clock (Date.now) at a time; timers keep running. */
  clock: { set(ms: number): Promise<void> };
}

export type Scenario = (env: ScenarioEnv) => Promise<void>;

/**
 * The start of every scenario: the client's error UI and session source captured, the stand-in at
 * `service` as the custom API base, the stand-in reset; the connectivity store is made after that.
 */
export async function scenarioEnv(
  api: typeof Api,
  service: StandinAddress,
  rest: Pick<ScenarioEnv, 'altBase' | 'clock'> & { connectivity(): ScenarioEnv['connectivity'] },
): Promise<ScenarioEnv> {
  const base = service.url;
  const shown: Shown[] = [];
  api.setApiErrorUi({
    toast: (type, text) => shown.push({ kind: 'toast', type, text }),
    alert: (text, title, o) => shown.push({ kind: 'alert', type: o.type, text, title }),
  });
  const session: ScenarioEnv['session'] = { token: null, cleared: 0 };
  api.setApiSessionSource({
    getToken: () => session.token,
    clearSession: () => {
      session.token = null;
      session.cleared += 1;
    },
  });
  api.setCustomApiBase(base);
  api.applyApiBase();
  const control = standinControl(service);
  await control.reset();
  return {
    api,
    connectivity: rest.connectivity(),
    control,
    base,
    altBase: rest.altBase,
    shown,
    session,
    clock: rest.clock,
  };
}

// ---- small assertions that work in a page ------------------------------------------------

function fail(msg: string): never {
  throw new Error(msg);
}

function eq(actual: unknown, expected: unknown, what: string): void {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) fail(`${what}: expected ${e}, got ${a}`);
}

async function rejection(p: Promise<unknown>, what: string): Promise<Api.ApiError> {
  try {
    await p;
  } catch (e) {
    return e as Api.ApiError;
  }
  return fail(`${what}: expected a rejection`);
}

/** method + path of each logged request, preflights left out. */
function calls(log: LogEntry[]): string[] {
  return log.filter((e) => e.method !== 'OPTIONS').map((e) => `${e.method} ${e.path}`);
}

const ECHO = '/api/v1/standin/echo';
const HS = 'POST /api/v1/handshake';

// ---- scenarios -----------------------------------------------------------------------

export const clientScenarios: Record<string, Scenario> = {
  async 'first call performs one handshake and is accepted'({ api, control }) {
    const data = (await api.apiPost(ECHO, { a: '甲', n: 1 }, { params: { q: 'x y' } })) as Record<
      string,
      unknown
    >;
    eq(data.body, { a: '甲', n: 1 }, 'echoed body');
    eq(data.query, { q: 'x y' }, 'echoed query');
    const log = await control.log();
    eq(calls(log), [HS, `POST ${ECHO}`], 'requests');
    const echo = log.filter((e) => e.path === ECHO && e.method === 'POST')[0]!;
    eq([echo.signed, echo.code, echo.bearer], [true, 0, false], 'signed, accepted, no token');
    const again = (await api.apiGet(ECHO)) as Record<string, unknown>;
    eq(again.rawBody, '', 'GET has no body');
    eq(calls(await control.log()).filter((c) => c === HS).length, 1, 'handshakes after a second call');
  },

  async 'two calls started together share one handshake'({ api, control }) {
    await Promise.all([api.apiGet(ECHO), api.apiPost(ECHO, {}), api.apiDelete(ECHO)]);
    const c = calls(await control.log());
    eq(c.filter((x) => x === HS).length, 1, 'handshakes');
    const body = (await control.log()).find((e) => e.method === 'POST' && e.path === ECHO)!.body;
    eq(body, '{}', 'body {} is sent as the two-character text it was signed as');
  },

  async 'a 4018 answer with HTTP 200 leads to one re-handshake and one repeat'({ api, control, shown }) {
    await api.apiGet(ECHO);
    await control.clearLog();
    await control.addFault({ path: ECHO, code: 4018, status: 200 });
    await api.apiPost(ECHO, { k: 1 });
    eq(calls(await control.log()), [`POST ${ECHO}`, HS, `POST ${ECHO}`], 'requests');
    eq(shown, [], 'nothing shown');
  },

  async 'a 4018 answer with HTTP 401 leads to one re-handshake and one repeat'({ api, control }) {
    await api.apiGet(ECHO);
    await control.expireKeys();
    await control.clearLog();
    await api.apiGet(ECHO);
    const log = (await control.log()).filter((e) => e.method !== 'OPTIONS');
    eq(
      log.map((e) => [e.method + ' ' + e.path, e.status, e.code]),
      [
        [`GET ${ECHO}`, 401, 4018],
        [HS, 200, 0],
        [`GET ${ECHO}`, 200, 0],
      ],
      'requests',
    );
  },

  async 'a second 4018 is not repeated again and shows the signature toast once'({ api, control, shown }) {
    await api.apiGet(ECHO);
    await control.clearLog();
    await control.addFault({ path: ECHO, code: 4018, status: 401, times: 2 });
    const err = await rejection(api.apiGet(ECHO), 'second 4018');
    eq([err.code, err.kind, err.httpStatus], [4018, 'signature', 401], 'error');
    eq(calls(await control.log()), [`GET ${ECHO}`, HS, `GET ${ECHO}`], 'requests');
    eq(shown, [{ kind: 'toast', type: 'error', text: '请求签名校验失败，请刷新页面重试' }], 'shown');
  },

  async 'a rotated server key keeps the old pin and fails until the trust is forgotten'({ api, control }) {
    await api.apiGet(ECHO);
    const firstPin = api.readPins()[api.getApiBase()];
    if (!firstPin) fail('no pin after the first handshake');
    const before = await control.state();
    eq(firstPin.pub, before.serverPub, 'pinned key');
    const rotated = await control.rotateKey();
    for (let i = 0; i < 2; i++) {
      const err = await rejection(api.apiGet(ECHO, { silent: true }), 'call after rotation');
      const lines = err.message.split('\n');
      eq(lines.length, 5, 'pin-mismatch lines');
      eq(lines[0], '服务端身份已变更，已拒绝使用本次协商出的密钥。', 'first line');
      eq(lines[1], '· 服务器：' + api.getApiBase(), 'server line');
      eq(lines[2], '· 已信任指纹：' + before.fingerprint, 'trusted fingerprint');
      eq(lines[3], '· 本次指纹：' + rotated.fingerprint, 'new fingerprint');
      eq(err.code, 5000, 'code');
      eq(api.readPins()[api.getApiBase()]!.pub, firstPin.pub, 'pin kept');
    }
    // Not throttled: each request negotiated again.
    eq(calls(await control.log()).filter((c) => c === HS).length, 3, 'handshakes');
    api.forgetServerTrust();
    await api.apiGet(ECHO);
    eq(api.readPins()[api.getApiBase()]!.pub, rotated.serverPub, 'new pin');
    const status = await api.getSigningStatus();
    eq([status.pinned, status.fingerprint], [true, rotated.fingerprint], 'signing status');
  },

  async 'the same key is pinned under a second base'({ api, control, altBase, base }) {
    await api.apiGet(ECHO);
    api.setCustomApiBase(altBase);
    api.applyApiBase();
    await api.apiGet(ECHO);
    const pins = api.readPins();
    eq(Object.keys(pins).sort(), [base, altBase].sort(), 'pinned bases');
    eq(pins[base]!.pub, pins[altBase]!.pub, 'same key');
    eq(calls(await control.log()).filter((c) => c === HS).length, 2, 'one handshake per base');
  },

  async 'offline refusal sends nothing'({ api, control, connectivity, shown }) {
    connectivity.reportFail('测试断开');
    for (const p of [api.apiGet(ECHO), api.apiGet('/api/v1/capabilities'), api.apiPost(ECHO, { a: 1 })]) {
      const err = await rejection(p, 'offline call');
      eq(
        [err.code, err.kind, err.httpStatus, err.message],
        [-1, 'network', 0, '与云端的连接已断开'],
        'refusal',
      );
    }
    eq(await control.log(), [], 'request log');
    eq(shown, [], 'nothing shown');
  },

  async 'a throttled handshake failure sends nothing for 3 s'({ api, control, clock }) {
    const t0 = Date.now();
    await clock.set(t0);
    await control.addFault({ path: '/api/v1/handshake', status: 500, code: 5000 });
    const first = await rejection(api.apiGet(ECHO, { silent: true }), 'first call');
    eq([first.code, first.message], [5000, '与云端协商密钥失败（HTTP 500）'], 'first failure');
    await control.clearLog();
    await clock.set(t0 + 2_999);
    const second = await rejection(api.apiGet(ECHO, { silent: true }), 'throttled call');
    eq(second.message, first.message, 'same text');
    eq(await control.log(), [], 'nothing sent within 3 s');
    await clock.set(t0 + 3_000);
    await api.apiGet(ECHO);
    eq(calls(await control.log()), [HS, `GET ${ECHO}`], 'after 3 s');
  },

  async 'a service without the handshake gives the upgrade text every time'({ api, control }) {
    await control.addFault({ path: '/api/v1/handshake', status: 405, body: '', times: 2 });
    for (let i = 0; i < 2; i++) {
      const err = await rejection(api.apiGet(ECHO, { silent: true }), 'call');
      eq(
        err.message,
        '云端服务端不支持密钥协商（/api/v1/handshake 不存在），请把服务端升级到与本客户端配套的版本',
        'text',
      );
    }
    eq(calls(await control.log()).filter((c) => c === HS).length, 2, 'handshake tried by each request');
  },

  async 'a session with 61 s left is used and one with 60 s left is renewed'({ api, control, clock }) {
    // A short-lived key keeps the moved clock within the service's time-stamp window.
    await control.setKeyTtl(120);
    await api.apiGet(ECHO);
    const { expireAt } = await api.getSigningStatus();
    await clock.set((expireAt - 61) * 1000);
    await control.clearLog();
    await api.apiGet(ECHO);
    eq(calls(await control.log()), [`GET ${ECHO}`], 'with 61 s left');
    await clock.set((expireAt - 60) * 1000);
    await api.apiGet(ECHO);
    eq(calls(await control.log()), [`GET ${ECHO}`, HS, `GET ${ECHO}`], 'with 60 s left');
  },

  async 'failures become ApiErrors by the mapping rules'({ api, control, connectivity, shown }) {
    await api.apiGet(ECHO);
    await control.addFault([
      { path: ECHO, status: 502, html: '<html><body>Bad Gateway</body></html>' },
      { path: ECHO, status: 502, body: '' },
      { path: ECHO, status: 429, code: 4290, message: '', retryAfter: '120' },
      { path: ECHO, code: 4021, message: '' },
      { path: ECHO, status: 200, body: 'not json' },
    ]);
    const html = await rejection(api.apiGet(ECHO, { silent: true }), 'html 502');
    eq([html.code, html.message, html.httpStatus, html.raw], [5000, 'HTTP 502', 502, null], 'HTML 502');
    if (!html.traceId || !/^[0-9a-f]{16}$/.test(html.traceId))
      fail('trace id from the header: ' + html.traceId);
    const empty = await rejection(api.apiGet(ECHO, { silent: true }), 'empty 502');
    eq([empty.code, empty.message, empty.httpStatus], [5000, 'HTTP 502', 0], 'empty 502');
    const rate = await rejection(api.apiGet(ECHO, { silent: true }), '429');
    eq([rate.code, rate.kind, rate.retryAfterSec, rate.retryable], [4290, 'rate', 120, true], '429');
    const credits = await rejection(api.apiGet(ECHO), '4021');
    eq([credits.kind, credits.httpStatus], ['credits', 200], '4021');
    const notJson = await rejection(api.apiGet(ECHO), 'non-JSON');
    eq([notJson.code, notJson.kind], [undefined, 'unknown'], 'non-JSON success');
    eq(
      shown,
      [
        {
          kind: 'alert',
          type: 'warning',
          text: '积分不足，请前往充值（积分不足，请充值）',
          title: '积分不足',
        },
        { kind: 'toast', type: 'error', text: '操作失败' },
      ],
      'shown',
    );
    eq(connectivity.status, 'online', 'answers count as reachable');
  },

  async 'a dropped connection is a network failure that takes the store offline'({
    api,
    control,
    connectivity,
    shown,
  }) {
    await api.apiGet(ECHO);
    // A browser repeats a request once by itself when a reused connection closes: drop that too.
    await control.addFault({ path: ECHO, drop: true, times: 3 });
    const err = await rejection(api.apiGet(ECHO), 'dropped');
    eq([err.code, err.kind, err.message, err.retryable], [-1, 'network', '无法连接到云端', true], 'error');
    eq(
      [connectivity.status, connectivity.lastReason, connectivity.failStreak],
      ['offline', '无法连接到云端', 1],
      'store',
    );
    eq(shown, [], 'nothing shown');
  },

  async 'an answer slower than the time-out is a network time-out'({ api, control }) {
    await api.apiGet(ECHO);
    await control.addFault({ path: ECHO, delayMs: 400 });
    const err = await rejection(api.apiGet(ECHO, { timeout: 100 }), 'slow');
    eq([err.code, err.kind, err.message], [-1, 'network', '连接云端超时'], 'error');
  },

  async 'an auth failure clears the session and alerts only when a token was present'({
    api,
    control,
    session,
    shown,
  }) {
    const none = await rejection(api.apiGet('/api/v1/standin/private'), 'signed out');
    eq([none.code, none.needLogin], [4010, true], 'signed out');
    eq(shown, [], 'signed out: nothing shown');
    session.token = await control.issueToken('u7');
    eq(await api.apiGet('/api/v1/standin/private'), { userId: 'u7' }, 'signed in');
    eq(
      (await control.log())
        .filter((e) => e.path === '/api/v1/standin/private' && e.method === 'GET')
        .map((e) => e.bearer),
      [false, true],
      'bearer sent',
    );
    await control.expireToken(session.token);
    const expired = await rejection(api.apiGet('/api/v1/standin/private'), 'expired');
    eq([expired.code, expired.kind], [4011, 'auth'], 'expired');
    eq([session.token, session.cleared], [null, 2], 'session cleared');
    eq(
      shown,
      [{ kind: 'alert', type: 'warning', text: '登录已失效，请重新登录', title: '会话过期' }],
      'shown',
    );
  },

  async 'the probe asks the capabilities path unsigned and counts a gateway error as reachable'({
    connectivity,
    control,
    session,
  }) {
    session.token = 'not-sent';
    eq(await connectivity.ensureProbed(), true, 'first probe');
    await control.addFault({ path: '/api/v1/capabilities', status: 502, html: '<p>gw</p>' });
    eq(await connectivity.probe(), true, 'probe answered 502');
    eq([connectivity.status, connectivity.lastReason], ['online', '网关返回 HTTP 502'], 'store');
    const log = (await control.log()).filter((e) => e.method !== 'OPTIONS');
    eq(
      log.map((e) => [e.method, e.path, e.signed, e.bearer]),
      [
        ['GET', '/api/v1/capabilities', false, false],
        ['GET', '/api/v1/capabilities', false, false],
      ],
      'probes',
    );
  },

  async 'llmChat sends the defaults and reads the answer'({ api, control }) {
    const r = await api.llmChat([{ role: 'user', content: '你好' }]);
    eq(r, { content: '示例回声：你好', credits: 0, charged: false, billChars: null }, 'result');
    const sent = JSON.parse(
      (await control.log()).find((e) => e.path === '/api/v1/llm/chat' && e.method === 'POST')!.body,
    );
    eq(sent, { messages: [{ role: 'user', content: '你好' }], temperature: 0.8, maxTokens: 4096 }, 'body');
    const c = await api.llmChatContent([{ role: 'user', content: '长文' }], {
      billChars: 2000,
      thinking: 'disabled',
    });
    eq(c, '示例回声：长文', 'content');
  },
};
