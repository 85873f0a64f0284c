// The administrators' routes: the pricing monitor, the report desk and the debug model
// configuration. Every /api/v1/admin/* and /api/v1/debug/* route answers 4030 to a member whose
// role is not "admin" (see account.ts); the monitor also wants the administrator token. The token,
// the monitor's answer and the desk's reports are scripted (../scripting/admin.ts).

import { createHash, timingSafeEqual } from 'node:crypto';
import {
  bodyOf,
  Failure,
  fillList,
  get,
  memberOf,
  post,
  type Handler,
  type KeptMap,
  type Route,
  type RouteTable,
  type ServiceContext,
} from '../context.js';
import { maskOf, memberRoles } from './account.js';
import { reportStore, type Report } from './market.js';
import { peakHourOf, serviceClock, type ServiceClock } from '../clock.js';

type Rec = Record<string, unknown>;

/** The pricing decisions of charged shots, newest first (shared with the render-job routes). */
export function pricingDecisions(ctx: ServiceContext): Rec[] {
  const list: Rec[] = [];
  ctx.onReset(() => {
    list.length = 0;
  });
  ctx.keep('pricingDecisions', {
    save: () => ({ list }),
    load: (rows) => fillList(list, rows.list),
  });
  return list;
}

function digest(v: string): Buffer {
  return createHash('sha256').update(v, 'utf8').digest();
}

const NEXT: Readonly<Record<string, readonly string[]>> = {
  pending: ['processing', 'done', 'rejected'],
  processing: ['done', 'rejected'],
  rejected: ['done'],
  done: [],
};

/** The debug model configuration an administrator saved (masks of the keys only). */
interface DebugConfig {
  llmMask: string;
  kelingMask: string;
  authMode: string;
  videoMode: string;
  override: boolean;
}

const noDebug = (): DebugConfig => ({
  llmMask: '',
  kelingMask: '',
  authMode: '',
  videoMode: 'mock',
  override: false,
});

/** The administrators' desk: the pricing monitor, the reports and the debug model configuration. */
export class AdminDesk {
  adminToken = '';
  monitorScript: Rec = {};
  debug = noDebug();
  reportSeq = 0;

  constructor(
    readonly roles: KeptMap<string>,
    readonly decisions: Rec[],
    readonly reports: Report[],
    readonly clock: ServiceClock,
  ) {}

  /** 4030 unless `userId` is an administrator. */
  checkAdmin(userId: string): void {
    if (this.roles.get(userId) !== 'admin') throw new Failure(4030, '仅管理员可用', 403);
  }

  /** The monitor's answer for the administrator token `given` (4030 for another). */
  monitor(given: unknown) {
    const token = typeof given === 'string' ? given : '';
    // Compared as digests, so that neither the length nor the text shows in the timing.
    if (!this.adminToken || !token || !timingSafeEqual(digest(token), digest(this.adminToken)))
      throw new Failure(4030, '管理员口令不对', 403);
    const base = pricingMonitor(this.decisions, this.clock.now());
    const s = this.monitorScript;
    return {
      ...base,
      ...s,
      cache: { ...base.cache, ...((s.cache as object) ?? {}) },
      config: { ...base.config, ...((s.config as object) ?? {}) },
    };
  }

  /** The reports, newest first, as the desk lists them. */
  reportList(): Rec[] {
    return this.reports
      .slice()
      .reverse()
      .map((r) => {
        const { userId, ...rest } = r as unknown as Rec;
        return {
          reporterUid: userId ?? '',
          reporterName: '',
          handledAt: '',
          handledBy: '',
          handleNote: '',
          ...rest,
        };
      });
  }

  /** Moves a report on ({id, status, note}) where its status allows. */
  handleReport(adminId: string, b: Rec): void {
    const r = this.reports.find((x) => String(x.id) === String(b.id));
    if (!r) throw new Failure(4040, '举报不存在', 404);
    const to = String(b.status ?? '');
    if (!(NEXT[String(r.status)] ?? []).includes(to)) throw new Failure(4091, '当前状态不能这样处理');
    if (b.note !== null && typeof b.note !== 'string') throw new Failure(4000, 'note 必须是文本或 null');
    Object.assign(r, {
      status: to,
      handledAt: new Date().toISOString(),
      handledBy: String(adminId),
      handleNote: b.note ?? '',
    });
  }

  /** Adds reports to the desk, each over the fields of a pending one; answers every report's id. */
  addReports(list: Rec[]): string[] {
    for (const r of list) {
      (this.reports as unknown as Rec[]).push({
        id: `r${++this.reportSeq}`,
        status: 'pending',
        targetType: 'work',
        targetTitle: '',
        targetId: '',
        reasonKey: 'other',
        reasonText: '',
        reporterName: '',
        reporterUid: '',
        contact: '',
        createdAt: new Date().toISOString(),
        handledAt: '',
        handledBy: '',
        handleNote: '',
        ...r,
      });
    }
    return this.reports.map((r) => r.id);
  }

  debugConfig() {
    const debug = this.debug;
    return {
      debugEnabled: true,
      llm: { enabled: !!debug.llmMask, keyMask: debug.llmMask },
      video: { mode: debug.videoMode },
      keling: { configured: !!debug.kelingMask, authMode: debug.authMode, keyMask: debug.kelingMask },
      configSource: debug.override ? 'debug' : 'default',
      overrideActive: debug.override,
    };
  }

  /** Saves a debug configuration: only masks of the keys are kept. */
  saveDebugConfig(b: Record<string, Rec | undefined>) {
    const debug = this.debug;
    if (typeof b.llm?.apiKey === 'string' && b.llm.apiKey) debug.llmMask = maskOf(b.llm.apiKey);
    const k = b.keling ?? {};
    if (typeof k.apiKey === 'string' && k.apiKey) {
      debug.kelingMask = maskOf(k.apiKey);
      debug.authMode = 'apikey';
    } else if (typeof k.ak === 'string' && k.ak && typeof k.sk === 'string' && k.sk) {
      debug.kelingMask = maskOf(k.ak);
      debug.authMode = 'aksk';
    }
    if (typeof b.video?.provider === 'string') debug.videoMode = b.video.provider;
    debug.override = true;
    return this.debugConfig();
  }

  clearDebugConfig(): void {
    this.debug = noDebug();
  }

  testVideo() {
    const debug = this.debug;
    return debug.videoMode === 'mock'
      ? { mode: 'mock', note: 'Mock 链路正常', authMode: '', latencyMs: 3 }
      : { mode: debug.videoMode, note: '', authMode: debug.authMode, latencyMs: 40 };
  }

  reset(): void {
    this.adminToken = '';
    this.monitorScript = {};
    this.debug = noDebug();
  }
}

export function adminDesk(ctx: ServiceContext): AdminDesk {
  const desk = new AdminDesk(
    ctx.model(memberRoles),
    ctx.model(pricingDecisions),
    ctx.model(reportStore),
    ctx.model(serviceClock),
  );
  ctx.onReset(() => desk.reset());
  // The debug model configuration an administrator saved; the monitor's script is one run's.
  ctx.keep('adminDebug', {
    save: () => ({ debug: desk.debug, reportSeq: desk.reportSeq }),
    load(rows) {
      desk.debug = noDebug();
      if (rows.debug && typeof rows.debug === 'object') Object.assign(desk.debug, rows.debug);
      desk.reportSeq = Number(rows.reportSeq ?? 0);
    },
  });
  return desk;
}

export function adminRoutes(desk: AdminDesk): RouteTable {
  /** A route of administrators only (signed in, with the "admin" role). */
  const admin = (route: (path: string, handle: Handler) => Route, path: string, handle: Handler): Route => ({
    ...route(path, (req) => {
      desk.checkAdmin(memberOf(req));
      return handle(req);
    }),
    auth: 'required',
  });
  return {
    monitor: admin(get, '/api/v1/admin/pricing/monitor', (req) => desk.monitor(req.headers['x-admin-token'])),
    reports: admin(get, '/api/v1/admin/reports', () => desk.reportList()),
    handleReport: admin(post, '/api/v1/admin/reports/handle', (req) => {
      desk.handleReport(memberOf(req), bodyOf(req));
      return null;
    }),
    debugConfig: admin(get, '/api/v1/debug/model-config', () => desk.debugConfig()),
    saveDebugConfig: admin(post, '/api/v1/debug/model-config', (req) =>
      desk.saveDebugConfig(bodyOf(req) as Record<string, Rec | undefined>),
    ),
    clearDebugConfig: admin(post, '/api/v1/debug/model-config/clear', () => {
      desk.clearDebugConfig();
      return null;
    }),
    testLlm: admin(post, '/api/v1/debug/test-llm', () => ({ latencyMs: 12, sample: '你好，我是编剧助手。' })),
    testVideo: admin(post, '/api/v1/debug/test-video', () => desk.testVideo()),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => adminRoutes(ctx.model(adminDesk));

function pricingMonitor(decisions: Record<string, unknown>[], now: number) {
  return {
    cache: {
      peakHour: peakHourOf(new Date(now)),
      updatedAt: Date.now(),
      userCount: 1280,
      serverUtil: 42,
      rollingMargin24h: 31.5,
    },
    baseCreditsPerShot: 10,
    config: {
      peak: { start: 19, end: 23, coef: 1.2 },
      normal: { start: 8, end: 19, coef: 1 },
      'off-peak': { start: 0, end: 8, coef: 0.7 },
      userTier: [
        { label: '起步', max: 1000, coef: 0.9 },
        { label: '成长', max: 10000, coef: 1 },
        { label: '成熟', max: null, coef: 1.1 },
      ],
      utilTier: [
        { label: '空闲', max: 50, coef: 0.95 },
        { label: '繁忙', max: 85, coef: 1.05 },
        { label: '满载', max: 'Infinity', coef: 1.2 },
      ],
      marginTier: [
        { label: '亏损', max: 0, coef: 1.2 },
        { label: '薄利', max: 20, coef: 1.05 },
        { label: '正常', max: null, coef: 1 },
      ],
      demoMode: true,
      minCoef: 0.6,
      maxCoef: 1.8,
    },
    log: decisions.slice(0, 50),
  };
}
