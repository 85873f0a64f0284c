// What a change of the video model keeps of the user's quality and duration choice.
import type { StudioModel } from '@/api/studio';

/** The quality and duration kept when the model changes. */
export function fitToModel(
  model: StudioModel | undefined,
  qualityKey: string,
  seconds: number,
): { qualityKey: string; seconds: number } {
  if (!model) return { qualityKey, seconds };
  const qs = model.qualities ?? [];
  const q = qs.some((x) => x.key === qualityKey)
    ? qualityKey
    : ((qs.find((x) => x.default) ?? qs[0])?.key ?? qualityKey);
  const ds = model.durations ?? [];
  const s = ds.length === 0 || ds.includes(seconds) ? seconds : ds[0];
  return { qualityKey: q, seconds: s };
}
