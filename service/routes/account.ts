// Sign-in and the member profile: SMS and demo sign-in issue bearer tokens, the profile is kept per
// user, logout revokes the token. Also the member's real-name and payee records (the service keeps
// only masks of the numbers it is sent) and the account-closure request.
//
// Test control (unsigned):
//   POST /api/v1/standin/account/role     {userId, role}: the member's role ("admin" opens the admin routes)
//   POST /api/v1/standin/account/review   {userId, kind "realname"|"payee", status, rejectReason?}
//   POST /api/v1/standin/account/closure  {userId, preview?, onSaleCount?}: the closure preview's fields
//   GET  /api/v1/standin/account/secrets  {userId}: what the service keeps of the typed numbers (masks)

import {
  Failure,
  bearerOf,
  isText,
  KeptMap,
  keptMaps,
  memberProfile,
  type StandinContext,
  type StandinRequest,
} from '../context';

/** The members' roles, shared with the admin routes; "user" unless set. */
export function memberRoles(ctx: StandinContext): Map<string, string> {
  let roles = ctx.shared.get('memberRoles') as Map<string, string> | undefined;
  if (!roles) {
    const known = (roles = new KeptMap<string>(isText));
    ctx.shared.set('memberRoles', roles);
    ctx.onReset(() => known.clear());
    ctx.keep('memberRoles', keptMaps({ roles: known }));
  }
  return roles;
}

/** "1101**********1234": the first four and the last four characters. */
export function maskOf(text: string): string {
  const t = String(text);
  if (t.length <= 8) return '*'.repeat(t.length);
  return t.slice(0, 4) + '*'.repeat(t.length - 8) + t.slice(-4);
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

/** The code every SMS sign-in accepts. */
export const STANDIN_SMS_CODE = '246810';

export function register(ctx: StandinContext): void {
  const profiles = new KeptMap<Record<string, unknown>>();
  const roles = memberRoles(ctx);
  const realnames = new KeptMap<Record<string, unknown>>();
  const payees = new KeptMap<Record<string, unknown>>();
  const closures = new KeptMap<Record<string, unknown>>();
  const closureScripts = new Map<string, Record<string, unknown>>();
  ctx.onReset(() => {
    realnames.clear();
    payees.clear();
    closures.clear();
    closureScripts.clear();
  });
  ctx.keep('accounts', keptMaps({ profiles, realnames, payees, closures }));
  const me = (req: StandinRequest) => req.user!.userId;

  function signIn(userId: string, profile: Record<string, unknown>) {
    if (!profiles.has(userId)) profiles.set(userId, profile);
    const { token } = ctx.tokens.issue(userId);
    return { token, profile: profiles.get(userId) };
  }

  function profileOf(userId: string): Record<string, unknown> {
    let p = profiles.get(userId);
    if (!p) {
      p = memberProfile(userId, userId);
      profiles.set(userId, p);
    }
    return p;
  }

  ctx.post('/api/v1/auth/demo-login', () =>
    signIn('demo', memberProfile('demo', 'demo', '体验用户（示例）')),
  );

  ctx.post('/api/v1/auth/sms-login', (req) => {
    const b = (req.body ?? {}) as Record<string, unknown>;
    const phone = typeof b.phone === 'string' ? b.phone : '';
    if (!/^1\d{10}$/.test(phone)) throw new Failure(4000, '手机号格式不正确');
    if (b.code !== STANDIN_SMS_CODE) throw new Failure(4023);
    return signIn(
      `p${phone}`,
      memberProfile(`p${phone}`, phone, typeof b.nickname === 'string' ? b.nickname : ''),
    );
  });

  ctx.post('/api/v1/auth/profile', (req) => ({ ...profileOf(me(req)), role: roles.get(me(req)) ?? 'user' }), {
    auth: 'required',
  });

  ctx.post(
    '/api/v1/auth/profile/update',
    (req) => {
      const fields = (req.body ?? {}) as Record<string, unknown>;
      const allowed = ['nickname', 'email', 'gender', 'birthday', 'region', 'avatar'];
      const changed = Object.fromEntries(Object.entries(fields).filter(([k]) => allowed.includes(k)));
      Object.assign(profileOf(req.user!.userId), changed);
      return changed;
    },
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/auth/logout',
    (req) => {
      const token = bearerOf(req.headers);
      if (token) ctx.tokens.revoke(token);
      return null;
    },
    { auth: 'required' },
  );

  // ---- real name and payee -----------------------------------------------------------------

  const REALNAME_TEXT = ['未实名', '审核中', '已实名', '未通过'];
  const PAYEE_TEXT = ['未提交', '审核中', '已通过', '未通过'];
  const realnameOf = (userId: string) =>
    realnames.get(userId) ?? { status: 0, realName: '', idcardMask: '', rejectReason: '' };
  const payeeOf = (userId: string) =>
    payees.get(userId) ?? {
      status: 0,
      hasPayee: false,
      payeeName: '',
      bankName: '',
      branchName: '',
      accountMask: '',
      rejectReason: '',
    };

  ctx.get(
    '/api/v1/member/realname',
    (req) => {
      const r = realnameOf(me(req));
      return { ...r, statusText: REALNAME_TEXT[Number(r.status)] ?? '' };
    },
    { auth: 'required' },
  );
  ctx.post(
    '/api/v1/member/realname/submit',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const realName = str(b.realName).trim();
      const idcard = str(b.idcard).trim();
      if (!realName || !/^\d{17}[\dXx]$/.test(idcard)) throw new Failure(4000, '姓名或身份证号格式不正确');
      if (Number(realnameOf(me(req)).status) === 2) throw new Failure(4001, '已完成实名，无需重复提交');
      realnames.set(me(req), { status: 1, realName, idcardMask: maskOf(idcard), rejectReason: '' });
      return null;
    },
    { auth: 'required' },
  );
  ctx.get(
    '/api/v1/member/payee',
    (req) => {
      const p = payeeOf(me(req));
      return { ...p, statusText: PAYEE_TEXT[Number(p.status)] ?? '' };
    },
    { auth: 'required' },
  );
  ctx.post(
    '/api/v1/member/payee/bind',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const r = realnameOf(me(req));
      if (Number(r.status) !== 2) throw new Failure(4001, '请先完成实名认证');
      const payeeName = str(b.payeeName).trim();
      const accountNo = str(b.accountNo).replace(/\s+/g, '');
      if (payeeName !== r.realName) throw new Failure(4001, '收款户名须与实名姓名一致');
      if (!str(b.bankName).trim() || !/^\d{10,32}$/.test(accountNo))
        throw new Failure(4000, '开户银行或收款账号格式不正确');
      payees.set(me(req), {
        status: 1,
        hasPayee: true,
        payeeName,
        bankName: str(b.bankName).trim(),
        branchName: str(b.branchName).trim(),
        accountMask: maskOf(accountNo),
        rejectReason: '',
      });
      return null;
    },
    { auth: 'required' },
  );

  // ---- account closure ---------------------------------------------------------------------

  const previewOf = (userId: string) => {
    const script = closureScripts.get(userId) ?? {};
    return {
      exists: true,
      refundable: 300,
      revocable: 120,
      holdable: 45,
      onSaleCount: 2,
      approvedCount: 1,
      reviewCount: 0,
      settlingCredits: 0,
      expiringSoon: 20,
      coolingRequired: false,
      latestSettleDueAt: '',
      blocked: false,
      blockReason: '',
      notice: '注销后账号下的作品与记录将按平台规则处理。',
      message: '',
      ...((script.preview as Record<string, unknown>) ?? {}),
    };
  };

  ctx.get('/api/v1/member/close/preview', (req) => previewOf(me(req)), { auth: 'required' });
  ctx.get(
    '/api/v1/member/close/current',
    (req) => {
      const c = closures.get(me(req));
      return c ? { hasRequest: true, ...c } : { hasRequest: false };
    },
    { auth: 'required' },
  );
  ctx.post(
    '/api/v1/member/close/apply',
    (req) => {
      if (closures.has(me(req))) throw new Failure(4091, '已有进行中的注销申请');
      const p = previewOf(me(req));
      const needChoice = Number(p.onSaleCount) > 0;
      const now = Date.now();
      closures.set(me(req), {
        status: needChoice ? 'blocked' : 'pending',
        statusLabel: '',
        applyTime: new Date(now).toISOString(),
        deadline: new Date(now + 21 * 86_400_000).toISOString(),
        paidRefund: p.refundable,
        giftRevoke: p.revocable,
        earningHold: p.holdable,
        refundStatusLabel: '待退款',
        needChoice,
        blockReason: needChoice ? `你名下还有 ${p.onSaleCount} 件在售作品。` : '',
        saleChoice: '',
      });
      return { needChoice };
    },
    { auth: 'required' },
  );
  ctx.post(
    '/api/v1/member/close/choice',
    (req) => {
      const c = closures.get(me(req));
      if (!c || !c.needChoice) throw new Failure(4091, '当前没有需要处置的在售作品');
      const b = (req.body ?? {}) as Record<string, unknown>;
      const choice = b.choice;
      const note = str(b.payoutNote).trim();
      if (choice !== 'offline' && choice !== 'keep_selling') throw new Failure(4000, '处置方式不正确');
      if (choice === 'keep_selling' && !note) throw new Failure(4000, '继续销售需要留下收款方式');
      Object.assign(c, {
        needChoice: false,
        status: 'pending',
        saleChoice: choice,
        blockReason: '',
        payoutMask: choice === 'keep_selling' ? maskOf(note) : '',
      });
      return choice === 'offline' ? { offlined: previewOf(me(req)).onSaleCount } : {};
    },
    { auth: 'required' },
  );
  ctx.post(
    '/api/v1/member/close/cancel',
    (req) => {
      if (!closures.delete(me(req))) throw new Failure(4091, '没有可撤回的注销申请');
      return null;
    },
    { auth: 'required' },
  );

  // ---- test control ------------------------------------------------------------------------

  ctx.post(
    '/api/v1/standin/account/role',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const userId = str(b.userId);
      if (!userId) throw new Failure(4000, 'userId 缺失');
      roles.set(userId, str(b.role) || 'user');
      return null;
    },
    { signed: false },
  );
  ctx.post(
    '/api/v1/standin/account/review',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const userId = str(b.userId);
      const table = b.kind === 'payee' ? payees : realnames;
      const record = b.kind === 'payee' ? payeeOf(userId) : realnameOf(userId);
      table.set(userId, { ...record, status: Number(b.status) || 0, rejectReason: str(b.rejectReason) });
      return null;
    },
    { signed: false },
  );
  ctx.post(
    '/api/v1/standin/account/closure',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      closureScripts.set(str(b.userId), { preview: { ...(b.preview as object) } });
      return null;
    },
    { signed: false },
  );
  ctx.get(
    '/api/v1/standin/account/secrets',
    (req) => {
      const userId = req.query.get('userId') ?? '';
      return {
        realname: realnames.get(userId) ?? null,
        payee: payees.get(userId) ?? null,
        closure: closures.get(userId) ?? null,
      };
    },
    { signed: false, control: true },
  );
}
