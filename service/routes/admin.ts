// The administrators' routes: the pricing monitor, the report desk and the debug model
// configuration. Every /api/v1/admin/* and /api/v1/debug/* route answers 4030 to a member whose
// role is not "admin" (see account.ts); the monitor also wants the administrator token.
//
// Test control:
//   POST /__standin/admin-token               {token}: the token the pricing monitor accepts (none at start)
//   POST /api/v1/standin/admin/monitor        {cache?, config?, baseCreditsPerShot?, log?}: fields of the
//                                             monitor's answer over the built-in ones (unsigned)
//   POST /api/v1/standin/admin/reports        [report, ...]: adds reports to the desk (unsigned)

import { createHash, timingSafeEqual } from 'node:crypto';
import { Failure, fillList, type Handler, type StandinContext, type StandinRequest } from '../context';
import { maskOf, memberRoles } from './account';
import { reportStore } from './market';
import { peakHourOf, serviceClock } from '../clock';

/** The pricing decisions of charged shots, newest first (shared with the render-job routes). */
export function pricingDecisions(ctx: StandinContext): Record<string, unknown>[] {
  let list = ctx.shared.get('pricingDecisions') as Record<string, unknown>[] | undefined;
  if (!list) {
    list = [];
    ctx.shared.set('pricingDecisions', list);
    const known = list;
    ctx.onReset(() => {
      known.length = 0;
    });
    ctx.keep('pricingDecisions', {
      save: () => ({ list: known }),
      load: (rows) => fillList(known, rows.list),
    });
  }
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

export function register(ctx: StandinContext): void {
  const roles = memberRoles(ctx);
  const decisions = pricingDecisions(ctx);
  const reports = reportStore(ctx);
  const clock = serviceClock(ctx);
  let adminToken = '';
  let monitorScript: Record<string, unknown> = {};
  let debug = { llmMask: '', kelingMask: '', authMode: '', videoMode: 'mock', override: false };
  let reportSeq = 0;
  ctx.onReset(() => {
    adminToken = '';
    monitorScript = {};
    debug = { llmMask: '', kelingMask: '', authMode: '', videoMode: 'mock', override: false };
  });
  // The debug model configuration an administrator saved; the monitor's script is one run's.
  ctx.keep('adminDebug', {
    save: () => ({ debug, reportSeq }),
    load(rows) {
      debug = { llmMask: '', kelingMask: '', authMode: '', videoMode: 'mock', override: false };
      if (rows.debug && typeof rows.debug === 'object') Object.assign(debug, rows.debug);
      reportSeq = Number(rows.reportSeq ?? 0);
    },
  });

  function admin(method: 'GET' | 'POST', path: string, handler: Handler): void {
    ctx.route(
      method,
      path,
      (req: StandinRequest) => {
        if (roles.get(req.user!.userId) !== 'admin') throw new Failure(4030, '仅管理员可用', 403);
        return handler(req);
      },
      { auth: 'required' },
    );
  }

  // ---- pricing monitor ---------------------------------------------------------------------

  admin('GET', '/api/v1/admin/pricing/monitor', (req) => {
    const given = req.headers['x-admin-token'];
    const token = typeof given === 'string' ? given : '';
    // Compared as digests, so that neither the length nor the text shows in the timing.
    if (!adminToken || !token || !timingSafeEqual(digest(token), digest(adminToken)))
      throw new Failure(4030, '管理员口令不对', 403);
    const base = pricingMonitor(decisions, clock.now());
    const s = monitorScript;
    return {
      ...base,
      ...s,
      cache: { ...base.cache, ...((s.cache as object) ?? {}) },
      config: { ...base.config, ...((s.config as object) ?? {}) },
    };
  });

  // ---- report desk -------------------------------------------------------------------------

  admin('GET', '/api/v1/admin/reports', () =>
    reports
      .slice()
      .reverse()
      .map((r) => {
        const { userId, ...rest } = r as unknown as Record<string, unknown>;
        return {
          reporterUid: userId ?? '',
          reporterName: '',
          handledAt: '',
          handledBy: '',
          handleNote: '',
          ...rest,
        };
      }),
  );
  admin('POST', '/api/v1/admin/reports/handle', (req) => {
    const b = (req.body ?? {}) as Record<string, unknown>;
    const r = reports.find((x) => String(x.id) === String(b.id));
    if (!r) throw new Failure(4040, '举报不存在', 404);
    const to = String(b.status ?? '');
    if (!(NEXT[String(r.status)] ?? []).includes(to)) throw new Failure(4091, '当前状态不能这样处理');
    if (b.note !== null && typeof b.note !== 'string') throw new Failure(4000, 'note 必须是文本或 null');
    Object.assign(r, {
      status: to,
      handledAt: new Date().toISOString(),
      handledBy: String(req.user!.userId),
      handleNote: b.note ?? '',
    });
    return null;
  });

  // ---- debug model configuration -----------------------------------------------------------

  const debugConfig = () => ({
    debugEnabled: true,
    llm: { enabled: !!debug.llmMask, keyMask: debug.llmMask },
    video: { mode: debug.videoMode },
    keling: { configured: !!debug.kelingMask, authMode: debug.authMode, keyMask: debug.kelingMask },
    configSource: debug.override ? 'debug' : 'default',
    overrideActive: debug.override,
  });
  admin('GET', '/api/v1/debug/model-config', () => debugConfig());
  admin('POST', '/api/v1/debug/model-config', (req) => {
    const b = (req.body ?? {}) as Record<string, Record<string, unknown> | undefined>;
    // Only masks of the keys are kept.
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
    return debugConfig();
  });
  admin('POST', '/api/v1/debug/model-config/clear', () => {
    debug = { llmMask: '', kelingMask: '', authMode: '', videoMode: 'mock', override: false };
    return null;
  });
  admin('POST', '/api/v1/debug/test-llm', () => ({ latencyMs: 12, sample: '你好，我是编剧助手。' }));
  admin('POST', '/api/v1/debug/test-video', () =>
    debug.videoMode === 'mock'
      ? { mode: 'mock', note: 'Mock 链路正常', authMode: '', latencyMs: 3 }
      : { mode: debug.videoMode, note: '', authMode: debug.authMode, latencyMs: 40 },
  );

  // ---- test control ------------------------------------------------------------------------

  ctx.control('POST', 'admin-token', (b) => {
    adminToken = typeof b.token === 'string' ? b.token : '';
    return null;
  });
  ctx.post(
    '/api/v1/standin/admin/monitor',
    (req) => {
      monitorScript = { ...((req.body ?? {}) as Record<string, unknown>) };
      return null;
    },
    { signed: false },
  );
  ctx.post(
    '/api/v1/standin/admin/reports',
    (req) => {
      const list = Array.isArray(req.body) ? (req.body as Record<string, unknown>[]) : [];
      for (const r of list) {
        (reports as unknown as Record<string, unknown>[]).push({
          id: `r${++reportSeq}`,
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
      return reports.map((r) => r.id);
    },
    { signed: false },
  );
}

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
