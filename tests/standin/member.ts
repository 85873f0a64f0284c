// A member talking to the stand-in service with raw signed requests, for the tests of its routes:
// each call signs over the path and body, carries the member's bearer token and answers the
// status and the envelope.

import { hmacHex, signingText } from '../../service/kit';
import type { LocalService } from '../../service/server';
import { setCustomApiBase } from '../../web/api/base';
import { ensureSigningSession, forgetServerTrust } from '../../web/api/signing';
import { installMemoryStorage } from './memoryStorage';

export interface Answer<T = unknown> {
  status: number;
  code: number;
  message: string;
  data: T;
}

export interface Member {
  token: string;
  call<T = unknown>(
    method: string,
    path: string,
    body?: unknown,
    headers?: Record<string, string>,
  ): Promise<Answer<T>>;
  /** The data of a call that must succeed. */
  data<T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
}

/** A fresh signing session with the service at `url`. */
async function signingSessionWith(url: string) {
  installMemoryStorage();
  setCustomApiBase(url);
  forgetServerTrust();
  return ensureSigningSession();
}

/** A fresh signing session with `standin` and a member `userId` signed in (no token for null). */
export async function signedMember(standin: LocalService, userId: string | null = 'u1'): Promise<Member> {
  const session = await signingSessionWith(standin.url);
  return memberOn(standin.url, session, userId === null ? '' : standin.tokens.issue(userId).token);
}

/** The demo account signed in through its sign-in route on the service at `url` (another process's, say). */
export async function demoMemberAt(url: string): Promise<Member> {
  const session = await signingSessionWith(url);
  const { token } = await memberOn(url, session, '').data<{ token: string }>(
    'POST',
    '/api/v1/auth/demo-login',
  );
  return memberOn(url, session, token);
}

/** A member of the service at `url` on a signing session, with its token ("" for none). */
export function memberOn(url: string, session: { keyId: string; secret: string }, token: string): Member {
  let n = 0;
  const member: Member = {
    token,
    async call<T>(method: string, path: string, body?: unknown, headers: Record<string, string> = {}) {
      const raw = body === undefined ? '' : JSON.stringify(body);
      const ts = String(Math.floor(Date.now() / 1000));
      const nonce = `${Date.now().toString(16)}${(++n).toString(16)}`.padEnd(32, '0');
      const sign = hmacHex(session.secret, signingText(ts, nonce, method, path.split('?')[0]!, raw));
      const res = await fetch(url + path, {
        method,
        headers: {
          ...(raw ? { 'Content-Type': 'application/json' } : {}),
          ...(token ? { Authorization: `Bearer ${token}` } : {}),
          'X-Ts': ts,
          'X-Nonce': nonce,
          'X-Key-Id': session.keyId,
          'X-Sign': sign,
          ...headers,
        },
        body: raw || undefined,
      });
      const env = (await res.json()) as { code: number; message: string; data: T };
      return { status: res.status, code: env.code, message: env.message, data: env.data };
    },
    async data<T>(method: string, path: string, body?: unknown) {
      const a = await member.call<T>(method, path, body);
      if (a.code !== 0) throw new Error(`${method} ${path} answered ${a.code} ${a.message}`);
      return a.data;
    },
  };
  return member;
}

/** A render job's request for chapter three of 雨夜 on the standard model, with these shots. */
export function chapterThreeJob(
  shots: object[],
  extra: Record<string, unknown> = {},
): Record<string, unknown> {
  return {
    projectId: 'shot_book-17_3',
    title: '雨夜 · 第三章',
    bookTitle: '雨夜',
    chapterTitle: '重逢',
    chapterNo: 3,
    mode: 'now',
    upstreamModel: 'standin-std',
    qualityTier: 'std',
    shots,
    ...extra,
  };
}
