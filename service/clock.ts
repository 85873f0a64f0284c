// The service's time of day, which a test may script: what the pricing judges by (the peak,
// normal and off-peak hours, the off-peak window of render jobs). Times that are only recorded
// (creation and finishing times, ledger entries) keep the machine's clock.
//
// Test control:
//   POST /__standin/clock   {at: ms since the epoch}: the service's time stands at `at` from now on
//                           (it does not move on by itself); {at: null} gives back the real clock.
//                           A reset of the service gives it back too.

import { Failure, type StandinContext } from './context';

export interface ServiceClock {
  /** Milliseconds since the epoch: the scripted time, else the machine's. */
  now(): number;
}

export function serviceClock(ctx: StandinContext): ServiceClock {
  const known = ctx.shared.get('clock') as ServiceClock | undefined;
  if (known) return known;
  let scripted: number | null = null;
  const clock: ServiceClock = { now: () => scripted ?? Date.now() };
  ctx.shared.set('clock', clock);
  ctx.onReset(() => {
    scripted = null;
  });
  ctx.control('POST', 'clock', (b) => {
    if (b.at === null) {
      scripted = null;
      return null;
    }
    const at = Number(b.at);
    if (typeof b.at !== 'number' || !Number.isFinite(at) || at < 0)
      throw new Failure(4000, 'at 必须是毫秒数，或 null（回到真实时间）');
    scripted = at;
    return null;
  });
  return clock;
}

/** The pricing's period of an hour of the day (local time). */
export function peakHourOf(d: Date): 'off-peak' | 'peak' | 'normal' {
  const h = d.getHours();
  return h < 8 ? 'off-peak' : h >= 19 && h < 23 ? 'peak' : 'normal';
}
