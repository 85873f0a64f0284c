import { describe, expect, it } from 'vitest';
import { buildReport, checkReport, reportReasonLabels, reportReasons, reportTitle } from './report';

describe('report reasons', () => {
  it('keep their order, and the labels map the same keys', () => {
    expect(reportReasons.map((r) => r.key)).toEqual([
      'illegal',
      'porn',
      'fraud',
      'minor',
      'infringe',
      'ai-unmarked',
      'other',
    ]);
    expect(Object.keys(reportReasonLabels)).toEqual(reportReasons.map((r) => r.key));
    expect(reportReasons.filter((r) => r.hint).map((r) => r.key)).toEqual(['infringe', 'ai-unmarked']);
  });
});

describe('checkReport', () => {
  const ok = { reasonKey: 'porn', reasonText: '第三张图', contact: '' };
  it.each([
    ['no reason, no text', { ...ok, reasonKey: '', reasonText: '' }, '请选择举报理由'],
    ['an unknown reason', { ...ok, reasonKey: 'spam' }, '请选择举报理由'],
    ['an explanation of spaces', { ...ok, reasonText: '   \n ' }, '请补充说明具体情况（受理端要据此判断）'],
    ['501 characters', { ...ok, reasonText: '字'.repeat(501) }, '补充说明不超过 500 字'],
    ['500 characters inside spaces', { ...ok, reasonText: ` ${'字'.repeat(500)} ` }, null],
    ['a complete form', ok, null],
  ])('%s', (_name, form, expected) => {
    expect(checkReport(form)).toBe(expected);
  });
});

describe('buildReport', () => {
  it.each([
    [
      'a work with a contact',
      { targetType: 'work' as const, targetId: 'c1', targetTitle: '雾城' },
      { reasonKey: 'fraud', reasonText: '  假的 ', contact: ' a@b.cn ' },
      { targetId: 'c1', targetTitle: '雾城', reasonText: '假的', contact: 'a@b.cn' },
    ],
    [
      'no target, a contact of spaces',
      { targetType: 'other' as const },
      { reasonKey: 'other', reasonText: 'x', contact: '   ' },
      { targetId: null, targetTitle: null, reasonText: 'x', contact: null },
    ],
  ])('%s', (_name, target, form, expected) => {
    expect(buildReport(target, form)).toEqual({
      targetType: target.targetType,
      reasonKey: form.reasonKey,
      ...expected,
    });
  });

  it('titles name the target kind', () => {
    expect(['work', 'member', 'other', 'x'].map(reportTitle)).toEqual([
      '举报作品',
      '举报账号',
      '举报内容',
      '举报内容',
    ]);
  });
});
