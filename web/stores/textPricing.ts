// What the service can do (`/api/v1/capabilities`) and the text pricing of language-model calls:
// built in, replaced by a valid pricing from the service for the rest of the page.
import { apiGet } from '../api/client';

export interface TextPricingTier {
  maxChars: number;
  credits: number;
}

export interface TextPricing {
  mode: 'chars';
  tiers: TextPricingTier[];
  tail: { fromChars: number; baseCredits: number; stepChars: number; stepCredits: number };
}

export interface Capabilities {
  llm?: { enabled: boolean };
  asr?: { enabled: boolean; maxSeconds: number };
  video?: {
    mode: string;
    vendors: Record<string, { implemented: boolean; credentials: boolean; label: string }>;
  };
  videoModels?: { label: string; current: boolean; listCreditsPerSec: number }[];
  llmTextPricing?: TextPricing;
  debugPanel?: boolean;
  [extra: string]: unknown;
}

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

let pricing: TextPricing = DEFAULT_TEXT_PRICING as TextPricing;

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function isValidTextPricing(value: unknown): value is TextPricing {
  if (!value || typeof value !== 'object') return false;
  const p = value as Partial<TextPricing>;
  if (!Array.isArray(p.tiers) || p.tiers.length === 0) return false;
  if (!p.tiers.every((t) => t && finite(t.maxChars) && finite(t.credits))) return false;
  const tail = p.tail;
  return (
    !!tail &&
    finite(tail.fromChars) &&
    finite(tail.baseCredits) &&
    finite(tail.stepChars) &&
    finite(tail.stepCredits) &&
    tail.stepChars > 0
  );
}

/** Adopts a pricing from the service when it is valid; answers whether it was adopted. */
export function adoptTextPricing(value: unknown): boolean {
  if (!isValidTextPricing(value)) return false;
  pricing = JSON.parse(JSON.stringify(value)) as TextPricing;
  return true;
}

export function currentTextPricing(): TextPricing {
  return pricing;
}

/** Test support: back to the built-in pricing. */
export function resetTextPricing(): void {
  pricing = DEFAULT_TEXT_PRICING as TextPricing;
}

export async function fetchCapabilities(): Promise<Capabilities> {
  const caps = await apiGet<Capabilities>('/api/v1/capabilities');
  if (caps && typeof caps === 'object') adoptTextPricing(caps.llmTextPricing);
  return caps;
}

function wholeChars(chars: unknown): number {
  const n = Math.floor(Number(chars));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export function textCredits(chars: unknown): number {
  const n = wholeChars(chars);
  const tier = pricing.tiers.find((t) => t.maxChars >= n);
  if (tier) return tier.credits;
  const { fromChars, baseCredits, stepChars, stepCredits } = pricing.tail;
  return baseCredits + Math.ceil((n - fromChars) / stepChars) * stepCredits;
}

function freeLimit(): number {
  return pricing.tiers.find((t) => t.credits === 0)?.maxChars ?? 0;
}

export function textCostSentence(chars: unknown): string {
  const n = wholeChars(chars);
  const c = textCredits(n);
  const free = freeLimit();
  if (c === 0 && free) return `本次正文约 ${n} 字，在 ${free} 字免费额度内，不消耗积分`;
  if (c === 0) return `本次正文约 ${n} 字，不消耗积分`;
  return `本次正文约 ${n} 字，按字数档位需 ${c} 积分`;
}

export function textPricingSummary(): string {
  const tiers = [...pricing.tiers].sort((a, b) => a.maxChars - b.maxChars);
  const parts: string[] = [];
  const free = tiers.find((t) => t.credits === 0);
  if (free) parts.push(`${free.maxChars} 字以内免费`);
  let prevMax = free ? free.maxChars : 0;
  for (const t of tiers) {
    if (!(t.credits > 0)) continue;
    parts.push(`${prevMax + 1}–${t.maxChars} 字 ${t.credits} 积分`);
    prevMax = t.maxChars;
  }
  const { fromChars, stepChars, stepCredits } = pricing.tail;
  parts.push(`${fromChars} 字以上每 ${stepChars} 字加 ${stepCredits} 积分`);
  return parts.join('；');
}
