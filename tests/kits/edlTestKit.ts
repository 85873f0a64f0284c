// Small documents for the editor's model tests.
import type { Edl, EdlAsset, EdlClip } from '../../web/domain/edl';
import { freshClip } from '../../web/domain/edlOps';

export function asset(id: string, duration: number, path = `/media/${id}.mp4`): EdlAsset {
  return { id, kind: 'video', path, duration, hasAudio: true };
}

/** A plain clip of asset "A": cut transition, speed 1, no text, filter none. */
export function clip(
  id: string,
  srcIn: number,
  srcOut: number,
  at: number,
  more: Partial<EdlClip> = {},
): EdlClip {
  return { ...freshClip(id, 'A', srcIn, srcOut, at, 'studio'), ...more };
}

/** A document with the given main-track clips over one 10 s asset "A" (or the given assets). */
export function doc(clips: EdlClip[], assets: EdlAsset[] = [asset('A', 10)], voice: EdlClip[] = []): Edl {
  return {
    version: 1,
    fps: 30,
    width: 1080,
    height: 1920,
    assets,
    tracks: [
      { id: 'v1', kind: 'video', clips, muted: false, volume: 1 },
      { id: 'a1', kind: 'voice', clips: voice, muted: false, volume: 1 },
    ],
  };
}

const r9 = (x: number) => Math.round(x * 1e9) / 1e9;

/** The main track's clips in stored order as [id, srcIn, srcOut, at], rounded to 1e-9. */
export function layout(edl: Edl): Array<[string, number, number, number]> {
  return edl.tracks[0].clips.map((c) => [c.id, r9(c.srcIn), r9(c.srcOut), r9(c.at)]);
}
