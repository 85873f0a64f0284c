// The credits of a language-model call billed by characters: a list of tiers, then a tail that
// adds a step of credits per step of characters. The client quotes with it and the local
// service charges with it, so a quote and a charge never differ.

export interface TextPricingTier {
  maxChars: number;
  credits: number;
}

export interface TextPricing {
  mode: 'chars';
  tiers: TextPricingTier[];
  tail: { fromChars: number; baseCredits: number; stepChars: number; stepCredits: number };
}

/** The built-in pricing, in force until the service sends a valid one. */
export const DEFAULT_TEXT_PRICING: Readonly<TextPricing> = Object.freeze({
  mode: 'chars',
  tiers: [
    { maxChars: 1000, credits: 0 },
    { maxChars: 3000, credits: 1 },
    { maxChars: 6000, credits: 2 },
    { maxChars: 10000, credits: 3 },
    { maxChars: 20000, credits: 5 },
    { maxChars: 50000, credits: 8 },
  ],
  tail: { fromChars: 50000, baseCredits: 8, stepChars: 20000, stepCredits: 5 },
});

/** A character count as billed: a whole number, 0 for anything that is not a positive number. */
export function wholeChars(chars: unknown): number {
  const n = Math.floor(Number(chars));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export function creditsForChars(pricing: TextPricing, chars: unknown): number {
  const n = wholeChars(chars);
  const tier = pricing.tiers.find((t) => t.maxChars >= n);
  if (tier) return tier.credits;
  const { fromChars, baseCredits, stepChars, stepCredits } = pricing.tail;
  return baseCredits + Math.ceil((n - fromChars) / stepChars) * stepCredits;
}
