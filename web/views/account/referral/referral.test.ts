import { describe, expect, it } from 'vitest';
import { inviteLink, levelProgress, memberLevelLabel, inviteStatusView } from './referral';

describe('referral', () => {
  it.each([
    [{ nextLevelYuan: null, levelYuan: 10 }, 100, '已解锁最高等级'],
    [{ nextLevelYuan: 0, levelYuan: 10 }, 100, '再消费 ¥0 升级'],
    [{ nextLevelYuan: 0, levelYuan: 0 }, 0, '再消费 ¥0 升级'],
    [{ nextLevelYuan: 300, consumedYuan: 100 }, 25, '再消费 ¥300 升级'],
  ])('progress of %o', (s, percent, text) => expect(levelProgress(s)).toEqual({ percent, text }));

  it('percent-encodes the code in the invite link and has none off the web', () => {
    const page = { protocol: 'https:', origin: 'https://app.example', pathname: '/' };
    expect(inviteLink(page, 'A/B 1')).toBe('https://app.example/#/login?invite=A%2FB%201');
    expect(inviteLink(page, '')).toBeNull();
    expect(inviteLink({ protocol: 'quorix:', origin: 'quorix://app', pathname: '/' }, 'A1')).toBeNull();
  });

  it.each([
    ['', '普通会员'],
    ['SVIP', 'SVIP 会员'],
    ['GOLD', 'GOLD'],
  ])('level %j', (tag, want) => expect(memberLevelLabel(tag)).toBe(want));

  it.each([
    ['SETTLED', '已到账'],
    ['REVOKED', '已收回'],
    ['PENDING', '待结算'],
  ])('invite %s', (s, label) => expect(inviteStatusView(s).label).toBe(label));
});
