import { describe, expect, it } from 'vitest';
import type { ClipDiagnosis } from '../../desktop/commands';
import { diagnosisView, exportErrorText, exportSummary, trimmedToast } from './outputTexts';

describe('export texts', () => {
  it.each([
    [
      'EDL 不自洽（1 处）：与 c1 在时间轴上重叠',
      '剪辑表有一处对不上（多半是两段叠在一起），点上方「贴齐」再试一次',
    ],
    ['E_INVALID_EDL', '剪辑表有一处对不上（多半是两段叠在一起），点上方「贴齐」再试一次'],
    ['时间轴在 2.000 秒处发生重叠，请先「贴齐」再导出', '有两段叠在一起了，点上方「贴齐」再导出'],
    ['源内终点 12 超出素材时长 10', '有一段裁到素材末尾之外了，把它的右把手往里拖一点'],
    [
      '时间轴在 2.000 秒处有 1.000 秒没被覆盖 —— 缺口必须由渲染计划显式给出，否则 ffmpeg 的 concat 会把它静默吃掉（成片凭空变短）',
      '时间轴在 2.000 秒处有 1.000 秒没被覆盖 —— 缺口必须由渲染计划显式给出，否则 ffmpeg 的 concat 会把它静默吃掉（成片凭空变短）',
    ],
    [
      '剪辑表自相矛盾：各段合计 5.000 秒，但总时长写的是 6.000 秒',
      '剪辑表自相矛盾：各段合计 5.000 秒，但总时长写的是 6.000 秒',
    ],
  ])('%s', (message, want) => expect(exportErrorText(message)).toBe(want));

  it('sums up a render', () => {
    expect(exportSummary({ output: '/o.mp4', durationSec: 6.04, segments: 3, fillers: 0, note: '' })).toBe(
      '成片 6.0 秒 · 3 段',
    );
    expect(exportSummary({ output: '/o.mp4', durationSec: 7, segments: 3, fillers: 1, note: '' })).toBe(
      '成片 7.0 秒 · 3 段 · 1 处空隙补黑场',
    );
  });
});

describe('diagnosis texts', () => {
  const diag = (
    more: Partial<ClipDiagnosis['suggest']>,
    defects: ClipDiagnosis['defects'] = [],
  ): ClipDiagnosis => ({
    path: '/c/a.mp4',
    duration: 5,
    fps: 25,
    size: '360x640',
    hasAudio: true,
    defects,
    suggest: {
      verdict: 'trim',
      inSec: 0.5,
      outSec: 4.95,
      keep: 4.45,
      midFrozen: 0,
      reasons: ['开头黑场'],
      ...more,
    },
  });

  it('offers the trim with the kept length and toasts the cut', () => {
    const d = diag({}, [
      { kind: 'black', label: '黑场', start: 0, end: 0.5, dur: 0.5, auto: true, note: '片头' },
      { kind: 'scene', label: '硬切', start: 2, end: 2, dur: 0, auto: false, note: '' },
      { kind: 'silence', label: '静音', start: 3, end: 4, dur: 1, auto: false, note: '' },
    ]);
    const v = diagnosisView(d);
    expect(v).toEqual({
      verdict: '✂ 可裁',
      midFrozen: '',
      reasons: ['开头黑场'],
      defects: ['黑场 0.00 ~ 0.50 秒 片头'],
      hints: '另有 2 处提示（硬切 等）—— 属正常表现，没有动它。',
      trimButton: '一键裁掉首尾瑕疵（保留 4.45 秒）',
      regenerate: '',
    });
    expect(trimmedToast(d)).toBe('已裁掉 0.55 秒，可继续微调后导出');
  });

  it.each([
    ['ok', '✔ 可用'],
    ['regenerate', '↻ 建议重生成'],
    ['invalid', '⚠ 探测失败'],
    ['other', 'other'],
  ])('labels %s', (verdict, label) => {
    const v = diagnosisView(diag({ verdict, midFrozen: 1.234 }));
    expect(v.verdict).toBe(label);
    expect(v.midFrozen).toBe('· 中段静止 1.23 秒');
    expect(v.trimButton).toBe('');
    expect(v.regenerate !== '').toBe(verdict === 'regenerate');
  });
});
