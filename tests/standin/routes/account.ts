// Sign-in and the member profile: SMS and demo sign-in issue bearer tokens, the profile is kept per
// user, logout revokes the token.

import { Failure, bearerOf, memberProfile, type StandinContext } from '../server';

/** The code every SMS sign-in accepts. */
export const STANDIN_SMS_CODE = '246810';

export function register(ctx: StandinContext): void {
  const profiles = new Map<string, Record<string, unknown>>();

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

  ctx.post('/api/v1/auth/profile', (req) => profileOf(req.user!.userId), { auth: 'required' });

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
}
