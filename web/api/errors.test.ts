import { describe, expect, it } from 'vitest';
import {
  API_CODES,
  ApiError,
  errorFromEnvelope,
  errorFromHttpAnswer,
  errorFromNoAnswer,
  errorFromOther,
  errorTextOf,
  kindOfCode,
  retryAfterOf,
  shownTextOf,
} from './errors';

describe('the code table', () => {
  // A failure the service answers with only a code still reaches the user with that code's own
  // words; a code outside the table gets the generic line.
  it.each([
    [4011, 'auth', '登录已过期，请重新登录'],
    [4016, 'signature', '请求签名校验失败，请刷新页面重试'],
    [4021, 'credits', '积分不足，请充值'],
    [5031, 'pricing', '该型号暂未定价，本次已拒绝（未扣积分）'],
    [4017, 'unknown', '操作失败'],
  ])('code %s without a message is shown as a %s failure: %s', (code, kind, text) => {
    const e = errorFromEnvelope({ code, message: '' }, 200, null);
    expect([e.kind, shownTextOf(e)]).toEqual([kind, text]);
  });

  it("shows no code of the table with the generic line, and the service's own message first", () => {
    const failures = Object.keys(API_CODES)
      .map(Number)
      .filter((code) => code !== 0);
    for (const code of failures) {
      const e = errorFromEnvelope({ code, message: '' }, 200, null);
      expect(shownTextOf(e), `code ${code}`).not.toBe('操作失败');
      expect(shownTextOf(errorFromEnvelope({ code, message: '服务说的话' }, 200, null))).toBe('服务说的话');
    }
  });

  it.each([
    [0, 'success'],
    [4001, 'param'],
    [4013, 'auth'],
    [4014, 'signature'],
    [4018, 'signature'],
    [4022, 'credits'],
    [4023, 'sms'],
    [4024, 'locked'],
    [4031, 'permission'],
    [4040, 'not_found'],
    [4050, 'unknown'],
    [4091, 'conflict'],
    [4220, 'unknown'],
    [4291, 'rate'],
    [5002, 'server'],
    [5023, 'upstream'],
    [5030, 'maintenance'],
    [5032, 'pricing'],
    [5040, 'timeout'],
    [4017, 'unknown'],
    [4025, 'unknown'],
    [-1, 'unknown'],
    [undefined, 'unknown'],
  ])('code %s has the kind %s', (code, kind) => {
    expect(kindOfCode(code)).toBe(kind);
    expect(new ApiError({ code }).kind).toBe(kind);
  });

  it('needLogin is true for 4010 to 4013 only', () => {
    const need = [4009, 4010, 4011, 4012, 4013, 4014, 4015, 4016, 4017, 4018].filter(
      (code) => new ApiError({ code }).needLogin,
    );
    expect(need).toEqual([4010, 4011, 4012, 4013]);
  });

  it.each([
    ['rate', true],
    ['upstream', true],
    ['timeout', true],
    ['server', true],
    ['network', true],
    ['auth', false],
    ['credits', false],
    ['signature', false],
    ['unknown', false],
  ] as const)('kind %s retryable: %s', (kind, retryable) => {
    expect(new ApiError({ code: 1, kind }).retryable).toBe(retryable);
  });

  it('is an Error named ApiError with the defaults of its fields', () => {
    const e = new ApiError({ code: 4040 });
    expect(e).toBeInstanceOf(Error);
    expect([e.name, e.message, e.httpStatus, e.raw, e.traceId, e.retryAfterSec]).toEqual([
      'ApiError',
      '',
      0,
      null,
      undefined,
      undefined,
    ]);
  });
});

describe('the shown text', () => {
  it.each([
    [4021, '', '积分不足，请充值'],
    [4021, '余额 3', '余额 3'],
    [4025, '', '操作失败'],
    [4025, '服务端说明', '服务端说明'],
    [undefined, '', '操作失败'],
  ])('code %s message %j shows %j', (code, message, shown) => {
    expect(shownTextOf(new ApiError({ code, message }))).toBe(shown);
  });
});

describe('mapping of failures', () => {
  const headers = (h: Record<string, string>) => new Headers(h);

  it.each([
    [undefined, undefined],
    ['abc', undefined],
    ['0', undefined],
    ['-5', undefined],
    ['', undefined],
    ['120', 120],
    ['1.5', 1.5],
  ])('retry-after %j reads as %j', (value, sec) => {
    expect(retryAfterOf(headers(value === undefined ? {} : { 'Retry-After': value }))).toBe(sec);
  });

  it('an envelope failure keeps code, message, status, trace id (body first, then header) and raw', () => {
    const body = { code: 4290, message: '', data: null, traceId: 'body-trace' };
    const e = errorFromEnvelope(body, 200, headers({ 'X-Trace-Id': 'hdr', 'retry-after': '30' }));
    expect([e.code, e.message, e.httpStatus, e.traceId, e.retryAfterSec, e.raw, e.kind]).toEqual([
      4290,
      '',
      200,
      'body-trace',
      30,
      body,
      'rate',
    ]);
    expect(errorFromEnvelope({ code: 4000, message: 'x' }, 200, { 'x-trace-id': 'hdr' }).traceId).toBe('hdr');
  });

  it('a non-JSON success answer has no code, the kind unknown and shows 操作失败', () => {
    const e = errorFromEnvelope('<html>', 200, null);
    expect([e.code, e.kind, shownTextOf(e), e.raw]).toEqual([undefined, 'unknown', '操作失败', null]);
  });

  it.each([
    ['an envelope', { code: 4031, message: '不行' }, 403, [4031, '不行', 403]],
    ['an envelope without message', { code: 4031, message: '' }, 403, [4031, 'HTTP 403', 403]],
    ['a non-numeric code', { code: '4031', message: 'm' }, 400, [5000, 'm', 400]],
    ['an HTML page', '<html>Bad Gateway</html>', 502, [5000, 'HTTP 502', 502]],
  ])('an HTTP error answer with %s', (_what, body, status, out) => {
    const e = errorFromHttpAnswer(body, status, null);
    expect([e.code, e.message, e.httpStatus]).toEqual(out);
  });

  it.each([
    [true, 'Request aborted', '连接云端超时'],
    [false, 'timeout of 100ms exceeded', '连接云端超时'],
    [false, 'Socket TIMEOUT', '连接云端超时'],
    [false, 'Network Error', '无法连接到云端'],
  ])('no answer (abort %s, %j) -> %j', (aborted, msg, text) => {
    const e = errorFromNoAnswer(aborted, msg);
    expect([e.code, e.kind, e.httpStatus, e.message]).toEqual([-1, 'network', 0, text]);
  });

  it.each([
    [false, 'Request failed with status code 502', 5000, 'Request failed with status code 502'],
    [false, '', 5000, '请求失败'],
    [false, 'read timeout', 5040, '请求超时，请重试'],
    [false, 'Read TIMEOUT', 5000, 'Read TIMEOUT'],
    [true, 'x', 5040, '请求超时，请重试'],
  ])('anything else (abort %s, %j)', (aborted, msg, code, text) => {
    const e = errorFromOther(aborted, msg);
    expect([e.code, e.message, e.httpStatus]).toEqual([code, text, 0]);
  });
});

describe('the text of any failure', () => {
  // One answer for every page and store: the client's text for its own failures, an Error's
  // message, a string, the message of a plain answer (a rejection of the desktop program), and the
  // caller's fallback for everything else, also for an empty text.
  it.each<[string, unknown, string]>([
    ['an ApiError with its message', new ApiError({ code: 4023, message: '验证码错误' }), '验证码错误'],
    ['an ApiError without one: its code’s words', new ApiError({ code: 4021 }), '积分不足，请充值'],
    ['an Error', new Error('磁盘已满'), '磁盘已满'],
    ['an Error without a message', new Error(''), '未知错误'],
    ['a string', '连接被拒绝', '连接被拒绝'],
    ['an empty string', '', '未知错误'],
    ['a plain answer with a message', { code: 5, message: '没有权限' }, '没有权限'],
    ['a plain answer with a msg', { msg: '文件不存在' }, '文件不存在'],
    ['message before msg', { message: '甲', msg: '乙' }, '甲'],
    ['an empty message falls to msg', { message: '', msg: '乙' }, '乙'],
    ['a message that is not text', { message: 42 }, '未知错误'],
    ['an empty object', {}, '未知错误'],
    ['an array', ['x'], '未知错误'],
    ['a number', 42, '未知错误'],
    ['null', null, '未知错误'],
    ['undefined', undefined, '未知错误'],
  ])('%s', (_name, failure, text) => {
    expect(errorTextOf(failure, '未知错误')).toBe(text);
  });

  it('falls back to 操作失败 when the caller names no fallback', () => {
    expect(errorTextOf(undefined)).toBe('操作失败');
  });
});
