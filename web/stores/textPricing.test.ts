import { afterEach, describe, expect, it } from 'vitest';
import {
  DEFAULT_TEXT_PRICING,
  adoptTextPricing,
  isValidTextPricing,
  resetTextPricing,
  textCostSentence,
  textCredits,
  textPricingSummary,
} from './textPricing';

afterEach(() => resetTextPricing());

describe('built-in text pricing', () => {
  it.each([
    [0, 0],
    [1000, 0],
    [1001, 1],
    [3000, 1],
    [6001, 3],
    [50000, 8],
    [50001, 13],
    [70000, 13],
    [70001, 18],
    [-5, 0],
    ['abc', 0],
    [1000.9, 0],
    ['2500', 1],
  ])('textCredits(%j) = %d', (chars, credits) => expect(textCredits(chars)).toBe(credits));

  it('sentences', () => {
    expect(textCostSentence(800)).toBe('本次正文约 800 字，在 1000 字免费额度内，不消耗积分');
    expect(textCostSentence(4000)).toBe('本次正文约 4000 字，按字数档位需 2 积分');
  });

  it('summary', () => {
    expect(textPricingSummary()).toBe(
      '1000 字以内免费；1001–3000 字 1 积分；3001–6000 字 2 积分；6001–10000 字 3 积分；10001–20000 字 5 积分；20001–50000 字 8 积分；50000 字以上每 20000 字加 5 积分',
    );
  });
});

describe('a pricing from the service', () => {
  const valid = {
    mode: 'chars',
    tiers: [
      { maxChars: 5000, credits: 3 },
      { maxChars: 2000, credits: 1 },
    ],
    tail: { fromChars: 5000, baseCredits: 3, stepChars: 1000, stepCredits: 2 },
  };

  it.each([
    ['valid', valid, true],
    ['stepChars 0', { ...valid, tail: { ...valid.tail, stepChars: 0 } }, false],
    ['no tiers', { ...valid, tiers: [] }, false],
    ['a text number', { ...valid, tiers: [{ maxChars: '100', credits: 1 }] }, false],
    ['an infinite tier', { ...valid, tiers: [{ maxChars: Infinity, credits: 1 }] }, false],
    ['no tail', { ...valid, tail: undefined }, false],
    ['null', null, false],
  ])('%s → %s', (_l, p, ok) => {
    expect(isValidTextPricing(p)).toBe(ok);
    expect(adoptTextPricing(p)).toBe(ok);
    expect(textCredits(1500)).toBe(ok ? 3 : 1); // tiers are taken in the order given
  });

  it('without a free tier: the sentence and the summary', () => {
    adoptTextPricing(valid);
    expect(textCostSentence(0)).toBe('本次正文约 0 字，按字数档位需 3 积分');
    expect(textPricingSummary()).toBe(
      '1–2000 字 1 积分；2001–5000 字 3 积分；5000 字以上每 1000 字加 2 积分',
    );
    adoptTextPricing({
      ...valid,
      tiers: [{ maxChars: 100, credits: 1 }],
      tail: { ...valid.tail, baseCredits: 0, stepCredits: 0 },
    });
    expect(textCostSentence(200)).toBe('本次正文约 200 字，不消耗积分');
  });

  it('the built-in pricing stays untouched', () => {
    adoptTextPricing(valid);
    resetTextPricing();
    expect(DEFAULT_TEXT_PRICING.tiers[0]).toEqual({ maxChars: 1000, credits: 0 });
    expect(textCredits(1001)).toBe(1);
  });
});
