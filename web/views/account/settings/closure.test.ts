import { describe, expect, it } from 'vitest';
import { checkChoice, closureShape } from './closure';

describe('account closure', () => {
  it.each([
    [null, { hasRequest: true, status: 'cooling' }, { kind: 'request', label: '保障期中' }],
    [null, { hasRequest: true, status: 'x', statusLabel: '' }, { kind: 'request', label: '处理中' }],
    [{ exists: true }, { hasRequest: false }, { kind: 'preview', deadlineDays: 15 }],
    [{ exists: true, deadlineDays: 7 }, null, { kind: 'preview', deadlineDays: 7 }],
    [{ exists: false, message: '账号异常' }, null, { kind: 'message', text: '账号异常' }],
    [null, null, { kind: 'message', text: '读取不到账户信息' }],
  ])('%o / %o', (p, s, want) => expect(closureShape(p, s)).toMatchObject(want));

  it('refuses keep_selling with a blank payout note', () => {
    expect(checkChoice('keep_selling', '  ')).toHaveProperty('error');
    expect(checkChoice('keep_selling', ' 林一 138 ')).toEqual({
      body: { choice: 'keep_selling', payoutNote: '林一 138' },
    });
    expect(checkChoice('offline', '')).toEqual({ body: { choice: 'offline', payoutNote: '' } });
  });
});
