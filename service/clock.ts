// The service's time of day, which a test may script (../scripting/clock.ts): what the pricing
// judges by (the peak, normal and off-peak hours, the off-peak window of render jobs). Times that
// are only recorded (creation and finishing times, ledger entries) keep the machine's clock.

import { Failure, type ServiceContext } from './context.js';

export class ServiceClock {
  private scripted: number | null = null;

  /** Milliseconds since the epoch: the scripted time, else the machine's. */
  now(): number {
    return this.scripted ?? Date.now();
  }

  /** The time stands at `at` (ms since the epoch) from now on; null gives back the real clock. */
  standAt(at: unknown): void {
    if (at === null) {
      this.scripted = null;
      return;
    }
    const ms = Number(at);
    if (typeof at !== 'number' || !Number.isFinite(ms) || ms < 0)
      throw new Failure(4000, 'at 必须是毫秒数，或 null（回到真实时间）');
    this.scripted = ms;
  }
}

export function serviceClock(ctx: ServiceContext): ServiceClock {
  const clock = new ServiceClock();
  ctx.onReset(() => clock.standAt(null));
  return clock;
}

/** The pricing's period of an hour of the day (local time). */
export function peakHourOf(d: Date): 'off-peak' | 'peak' | 'normal' {
  const h = d.getHours();
  return h < 8 ? 'off-peak' : h >= 19 && h < 23 ? 'peak' : 'normal';
}
