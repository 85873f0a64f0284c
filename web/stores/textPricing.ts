// What the service can do (`/api/v1/capabilities`) and the text pricing of language-model calls:
// built in, replaced by a valid pricing from the service for the rest of the page.
import { apiGet } from '../api/client';
import {
  DEFAULT_TEXT_PRICING,
  creditsForChars,
  wholeChars,
  type TextPricing,
} from '@quorix/shared/textPricing';

export type { TextPricing, TextPricingTier } from '@quorix/shared/textPricing';
export { DEFAULT_TEXT_PRICING } from '@quorix/shared/textPricing';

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

export function textCredits(chars: unknown): number {
  return creditsForChars(pricing, chars);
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
