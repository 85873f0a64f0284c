// Client of the stand-in's control channel over HTTP; runs in Node and in a test page (which the
// test hands the secret; the program's own page never has it).

import type { Fault, LogEntry } from '../../service/server';

/** Where a stand-in listens and the secret its control calls carry. */
export interface StandinAddress {
  url: string;
  controlSecret: string;
}

/** The headers of a control call (JSON body). */
export function controlHeaders(secret: string): Record<string, string> {
  return { 'Content-Type': 'application/json', 'X-Standin-Secret': secret };
}

export interface StandinControl {
  url: string;
  addFault(f: Fault | Fault[]): Promise<void>;
  clearFaults(): Promise<void>;
  log(): Promise<LogEntry[]>;
  clearLog(): Promise<void>;
  expireKeys(): Promise<void>;
  rotateKey(): Promise<{ serverPub: string; fingerprint: string }>;
  setKeyTtl(seconds: number): Promise<void>;
  issueToken(userId?: string): Promise<string>;
  expireToken(token: string): Promise<void>;
  state(): Promise<{ serverPub: string; fingerprint: string; sessions: number }>;
  reset(): Promise<void>;
  /** Sets a render job's creation time (ms). */
  setJobCreatedAt(jobId: string, createdAt: number): Promise<void>;
  /** The token the pricing monitor accepts from now on. */
  setAdminToken(token: string): Promise<void>;
  /** The service's time of day stands at `at` (ms) from now on; null gives back the real clock. */
  setClock(at: number | null): Promise<void>;
  /** Puts finished works (partial records) in a member's list ("demo" unless named). */
  seedWorks(items: Record<string, unknown>[], userId?: string): Promise<void>;
  /** A finished render job with every shot rendered; answers its id. */
  seedRenderJob(job: {
    userId?: string;
    title?: string;
    bookTitle?: string;
    chapterNo?: number;
    shots: { prompt?: string; seconds: number }[];
  }): Promise<string>;
}

export function standinControl({ url, controlSecret }: StandinAddress): StandinControl {
  async function call<T>(method: string, path: string, body?: unknown): Promise<T> {
    const res = await fetch(url + '/__standin/' + path, {
      method,
      headers: controlHeaders(controlSecret),
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const env = (await res.json()) as { code: number; message: string; data: T };
    if (env.code !== 0) throw new Error(`stand-in control ${method} ${path}: ${env.message}`);
    return env.data;
  }
  return {
    url,
    addFault: (f) => call('POST', 'faults', f),
    seedWorks: (items, userId) => call('POST', 'studio/works', { items, userId }),
    seedRenderJob: async (job) => (await call<{ jobId: string }>('POST', 'render-jobs/seed', job)).jobId,
    clearFaults: () => call('DELETE', 'faults'),
    log: () => call('GET', 'log'),
    clearLog: () => call('DELETE', 'log'),
    expireKeys: () => call('POST', 'expire-keys'),
    rotateKey: () => call('POST', 'rotate-key'),
    setKeyTtl: (seconds) => call('POST', 'key-ttl', { seconds }),
    issueToken: async (userId = 'u1') => (await call<{ token: string }>('POST', 'tokens', { userId })).token,
    expireToken: (token) => call('POST', 'tokens/expire', { token }),
    state: () => call('GET', 'state'),
    reset: () => call('POST', 'reset'),
    setJobCreatedAt: (jobId, createdAt) => call('POST', 'render-jobs/created-at', { jobId, createdAt }),
    setAdminToken: (token) => call('POST', 'admin-token', { token }),
    setClock: (at) => call('POST', 'clock', { at }),
  };
}
