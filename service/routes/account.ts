// Sign-in and the member profile: SMS and demo sign-in issue bearer tokens, the profile is kept per
// user, logout revokes the token. Also the member's real-name and payee records (the service keeps
// only masks of the numbers it is sent) and the account-closure request. Roles, reviews and the
// closure preview are scripted (../scripting/account.ts).

import {
  bearerOf,
  bodyOf,
  doing,
  Failure,
  get,
  isText,
  KeptMap,
  keptMaps,
  memberOf,
  memberProfile,
  post,
  SIGNED_IN,
  textOf,
  type RouteTable,
  type ServiceContext,
  type TokenRegistry,
} from '../context.js';

type Rec = Record<string, unknown>;

/** The members' roles, shared with the admin routes; "user" unless set. */
export function memberRoles(ctx: ServiceContext): KeptMap<string> {
  const roles = new KeptMap<string>(isText);
  ctx.onReset(() => roles.clear());
  ctx.keep('memberRoles', keptMaps({ roles }));
  return roles;
}

/** "1101**********1234": the first four and the last four characters. */
export function maskOf(text: string): string {
  const t = String(text);
  if (t.length <= 8) return '*'.repeat(t.length);
  return t.slice(0, 4) + '*'.repeat(t.length - 8) + t.slice(-4);
}

/** The code every SMS sign-in accepts. */
export const SMS_CODE = '246810';

const REALNAME_TEXT = ['未实名', '审核中', '已实名', '未通过'];
const PAYEE_TEXT = ['未提交', '审核中', '已通过', '未通过'];
const PROFILE_FIELDS = ['nickname', 'email', 'gender', 'birthday', 'region', 'avatar'];

/** The members' accounts: profiles, real-name and payee records, closure requests. */
export class Accounts {
  readonly profiles = new KeptMap<Rec>();
  readonly realnames = new KeptMap<Rec>();
  readonly payees = new KeptMap<Rec>();
  readonly closures = new KeptMap<Rec>();
  /** The closure preview's fields a test laid over the usual ones, per member (one run's). */
  readonly closureScripts = new Map<string, Rec>();

  constructor(
    private readonly tokens: TokenRegistry,
    readonly roles: KeptMap<string>,
  ) {}

  /** A session for `userId`, its profile made from `profile` on the first sign-in. */
  signIn(userId: string, profile: Rec) {
    if (!this.profiles.has(userId)) this.profiles.set(userId, profile);
    const { token } = this.tokens.issue(userId);
    return { token, profile: this.profiles.get(userId) };
  }

  signInDemo() {
    return this.signIn('demo', memberProfile('demo', 'demo', '体验用户（示例）'));
  }

  /** Signs in by phone with the SMS code (4000 for a malformed number, 4023 for a wrong code). */
  signInBySms(b: Rec) {
    const phone = textOf(b.phone);
    if (!/^1\d{10}$/.test(phone)) throw new Failure(4000, '手机号格式不正确');
    if (b.code !== SMS_CODE) throw new Failure(4023);
    return this.signIn(`p${phone}`, memberProfile(`p${phone}`, phone, textOf(b.nickname)));
  }

  profileOf(userId: string): Rec {
    let p = this.profiles.get(userId);
    if (!p) {
      p = memberProfile(userId, userId);
      this.profiles.set(userId, p);
    }
    return p;
  }

  /** The profile with the member's role. */
  profileWithRole(userId: string): Rec {
    return { ...this.profileOf(userId), role: this.roles.get(userId) ?? 'user' };
  }

  /** Changes the fields a member may change; answers those changed. */
  updateProfile(userId: string, fields: Rec): Rec {
    const changed = Object.fromEntries(Object.entries(fields).filter(([k]) => PROFILE_FIELDS.includes(k)));
    Object.assign(this.profileOf(userId), changed);
    return changed;
  }

  signOut(token: string | null): void {
    if (token) this.tokens.revoke(token);
  }

  // ---- real name and payee -----------------------------------------------------------------

  realnameOf(userId: string): Rec {
    return this.realnames.get(userId) ?? { status: 0, realName: '', idcardMask: '', rejectReason: '' };
  }

  payeeOf(userId: string): Rec {
    return (
      this.payees.get(userId) ?? {
        status: 0,
        hasPayee: false,
        payeeName: '',
        bankName: '',
        branchName: '',
        accountMask: '',
        rejectReason: '',
      }
    );
  }

  realnameView(userId: string): Rec {
    const r = this.realnameOf(userId);
    return { ...r, statusText: REALNAME_TEXT[Number(r.status)] ?? '' };
  }

  payeeView(userId: string): Rec {
    const p = this.payeeOf(userId);
    return { ...p, statusText: PAYEE_TEXT[Number(p.status)] ?? '' };
  }

  /** Takes a real-name request for review; only the mask of the number is kept. */
  submitRealname(userId: string, b: Rec): void {
    const realName = textOf(b.realName).trim();
    const idcard = textOf(b.idcard).trim();
    if (!realName || !/^\d{17}[\dXx]$/.test(idcard)) throw new Failure(4000, '姓名或身份证号格式不正确');
    if (Number(this.realnameOf(userId).status) === 2) throw new Failure(4001, '已完成实名，无需重复提交');
    this.realnames.set(userId, { status: 1, realName, idcardMask: maskOf(idcard), rejectReason: '' });
  }

  /** Takes a payee for review, in the member's real name; only the mask of the account is kept. */
  bindPayee(userId: string, b: Rec): void {
    const r = this.realnameOf(userId);
    if (Number(r.status) !== 2) throw new Failure(4001, '请先完成实名认证');
    const payeeName = textOf(b.payeeName).trim();
    const accountNo = textOf(b.accountNo).replace(/\s+/g, '');
    if (payeeName !== r.realName) throw new Failure(4001, '收款户名须与实名姓名一致');
    if (!textOf(b.bankName).trim() || !/^\d{10,32}$/.test(accountNo))
      throw new Failure(4000, '开户银行或收款账号格式不正确');
    this.payees.set(userId, {
      status: 1,
      hasPayee: true,
      payeeName,
      bankName: textOf(b.bankName).trim(),
      branchName: textOf(b.branchName).trim(),
      accountMask: maskOf(accountNo),
      rejectReason: '',
    });
  }

  /** Sets a review's outcome (`kind` "payee", else the real name). */
  review(userId: string, kind: unknown, status: number, rejectReason: string): void {
    const table = kind === 'payee' ? this.payees : this.realnames;
    const record = kind === 'payee' ? this.payeeOf(userId) : this.realnameOf(userId);
    table.set(userId, { ...record, status, rejectReason });
  }

  // ---- account closure ---------------------------------------------------------------------

  closurePreview(userId: string): Rec {
    const script = this.closureScripts.get(userId) ?? {};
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
      ...((script.preview as Rec) ?? {}),
    };
  }

  currentClosure(userId: string): Rec {
    const c = this.closures.get(userId);
    return c ? { hasRequest: true, ...c } : { hasRequest: false };
  }

  /** Opens a closure request (4091 when one is open); it waits for a choice while works are on sale. */
  applyClosure(userId: string): { needChoice: boolean } {
    if (this.closures.has(userId)) throw new Failure(4091, '已有进行中的注销申请');
    const p = this.closurePreview(userId);
    const needChoice = Number(p.onSaleCount) > 0;
    const now = Date.now();
    this.closures.set(userId, {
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
  }

  /** What becomes of the works on sale: taken offline, or kept selling with a payout note. */
  chooseForSales(userId: string, b: Rec): Rec {
    const c = this.closures.get(userId);
    if (!c || !c.needChoice) throw new Failure(4091, '当前没有需要处置的在售作品');
    const choice = b.choice;
    const note = textOf(b.payoutNote).trim();
    if (choice !== 'offline' && choice !== 'keep_selling') throw new Failure(4000, '处置方式不正确');
    if (choice === 'keep_selling' && !note) throw new Failure(4000, '继续销售需要留下收款方式');
    Object.assign(c, {
      needChoice: false,
      status: 'pending',
      saleChoice: choice,
      blockReason: '',
      payoutMask: choice === 'keep_selling' ? maskOf(note) : '',
    });
    return choice === 'offline' ? { offlined: this.closurePreview(userId).onSaleCount } : {};
  }

  cancelClosure(userId: string): void {
    if (!this.closures.delete(userId)) throw new Failure(4091, '没有可撤回的注销申请');
  }

  /** Everything kept of what a member typed and asked (masks only), for a test to read. */
  secretsOf(userId: string): Rec {
    return {
      realname: this.realnames.get(userId) ?? null,
      payee: this.payees.get(userId) ?? null,
      closure: this.closures.get(userId) ?? null,
    };
  }

  reset(): void {
    this.realnames.clear();
    this.payees.clear();
    this.closures.clear();
    this.closureScripts.clear();
  }
}

export function accounts(ctx: ServiceContext): Accounts {
  const a = new Accounts(ctx.tokens, ctx.model(memberRoles));
  ctx.onReset(() => a.reset());
  ctx.keep(
    'accounts',
    keptMaps({ profiles: a.profiles, realnames: a.realnames, payees: a.payees, closures: a.closures }),
  );
  return a;
}

export function accountRoutes(a: Accounts): RouteTable {
  return {
    demoLogin: post('/api/v1/auth/demo-login', () => a.signInDemo()),
    smsLogin: post('/api/v1/auth/sms-login', (req) => a.signInBySms(bodyOf(req))),
    profile: post('/api/v1/auth/profile', (req) => a.profileWithRole(memberOf(req)), SIGNED_IN),
    updateProfile: post(
      '/api/v1/auth/profile/update',
      (req) => a.updateProfile(memberOf(req), bodyOf(req)),
      SIGNED_IN,
    ),
    logout: post(
      '/api/v1/auth/logout',
      doing((req) => a.signOut(bearerOf(req.headers))),
      SIGNED_IN,
    ),
    realname: get('/api/v1/member/realname', (req) => a.realnameView(memberOf(req)), SIGNED_IN),
    submitRealname: post(
      '/api/v1/member/realname/submit',
      doing((req) => a.submitRealname(memberOf(req), bodyOf(req))),
      SIGNED_IN,
    ),
    payee: get('/api/v1/member/payee', (req) => a.payeeView(memberOf(req)), SIGNED_IN),
    bindPayee: post(
      '/api/v1/member/payee/bind',
      doing((req) => a.bindPayee(memberOf(req), bodyOf(req))),
      SIGNED_IN,
    ),
    closurePreview: get('/api/v1/member/close/preview', (req) => a.closurePreview(memberOf(req)), SIGNED_IN),
    currentClosure: get('/api/v1/member/close/current', (req) => a.currentClosure(memberOf(req)), SIGNED_IN),
    applyClosure: post('/api/v1/member/close/apply', (req) => a.applyClosure(memberOf(req)), SIGNED_IN),
    chooseForSales: post(
      '/api/v1/member/close/choice',
      (req) => a.chooseForSales(memberOf(req), bodyOf(req)),
      SIGNED_IN,
    ),
    cancelClosure: post(
      '/api/v1/member/close/cancel',
      doing((req) => a.cancelClosure(memberOf(req))),
      SIGNED_IN,
    ),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => accountRoutes(ctx.model(accounts));
