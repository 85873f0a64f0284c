// Test support: a page-side desktop object whose stored-works commands run against an in-memory
// workspace with the program's own answers and failure texts. Not used by the application.
import type { QuorixNativeBridge } from '../../web/desktop/bridge';
import type { WorkSummary } from '../../web/desktop/commands';

const WORK_ID = /^[A-Za-z0-9_-]+$/;

function str(v: unknown, fallback: string): string {
  return typeof v === 'string' ? v : fallback;
}

function buildSummary(id: string, doc: unknown): WorkSummary {
  const d = (doc && typeof doc === 'object' && !Array.isArray(doc) ? doc : {}) as Record<string, unknown>;
  const episodes = Array.isArray(d.episodes) ? d.episodes : [];
  let shotCount = 0;
  let doneShotCount = 0;
  for (const ep of episodes) {
    const shots =
      ep && typeof ep === 'object' && Array.isArray((ep as { shots?: unknown }).shots)
        ? (ep as { shots: unknown[] }).shots
        : [];
    shotCount += shots.length;
    doneShotCount += shots.filter(
      (s) => s && typeof s === 'object' && (s as { status?: unknown }).status === 'done',
    ).length;
  }
  return {
    id,
    title: str(d.title, '未命名作品'),
    category: str(d.category, '未分类'),
    stage: str(d.stage, 'scripting'),
    mode: str(d.mode, 'drama'),
    episodeCount: episodes.length,
    shotCount,
    doneShotCount,
    createdAt: str(d.createdAt, ''),
    updatedAt: str(d.updatedAt, ''),
  };
}

function byteCompare(a: string, b: string): number {
  const ea = new TextEncoder().encode(a);
  const eb = new TextEncoder().encode(b);
  for (let i = 0; i < Math.min(ea.length, eb.length); i++) if (ea[i] !== eb[i]) return ea[i] - eb[i];
  return ea.length - eb.length;
}

export interface FakeWorkspace {
  /** Stored files by id, as JSON text. */
  files: Map<string, string>;
  calls: { command: string; args: Record<string, unknown> }[];
  /** Commands that fail with the given text on every call. */
  failing: Map<string, string>;
  bridge: QuorixNativeBridge;
  uninstall(): void;
}

export function installFakeWorkspace(): FakeWorkspace {
  const files = new Map<string, string>();
  const calls: FakeWorkspace['calls'] = [];
  const failing = new Map<string, string>();

  const checkId = (id: unknown): string => {
    if (typeof id !== 'string' || !WORK_ID.test(id)) throw '非法的作品 ID';
    return id;
  };

  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    save_work(args) {
      const data = args.data as Record<string, unknown> | null;
      if (!data || typeof data !== 'object' || Array.isArray(data) || typeof data.id !== 'string') {
        throw '作品缺少 id 字段';
      }
      const id = checkId(data.id);
      files.set(id, JSON.stringify(data));
      return buildSummary(id, data);
    },
    load_work(args) {
      const id = checkId(args.id);
      const text = files.get(id);
      if (text === undefined) throw `作品不存在: ${id}`;
      return JSON.parse(text);
    },
    list_works() {
      const list = [...files.entries()]
        .filter(([id]) => !id.startsWith('_'))
        .map(([id, t]) => buildSummary(id, JSON.parse(t)));
      return list.sort((a, b) => byteCompare(b.updatedAt, a.updatedAt));
    },
    delete_work(args) {
      files.delete(checkId(args.id));
      return null;
    },
  };

  const bridge: QuorixNativeBridge = {
    async invoke(command, args = {}) {
      calls.push({ command, args });
      const failure = failing.get(command);
      if (failure !== undefined) throw failure;
      const body = commands[command];
      if (!body) throw `Command ${command} not found`;
      // Answers cross the bridge as JSON, so the page never shares objects with the store.
      return JSON.parse(JSON.stringify(body(JSON.parse(JSON.stringify(args))) ?? null));
    },
    async plugin() {
      throw 'plugin not available in the fake workspace';
    },
    async listen() {
      return 0;
    },
    async unlisten() {},
    assetUrl: (p) => p,
  };

  const g = globalThis as { window?: { __QUORIX__?: QuorixNativeBridge } };
  const ownWindow = g.window === undefined;
  if (ownWindow) g.window = {};
  g.window!.__QUORIX__ = bridge;

  return {
    files,
    calls,
    failing,
    bridge,
    uninstall() {
      if (ownWindow) delete g.window;
      else delete g.window!.__QUORIX__;
    },
  };
}
