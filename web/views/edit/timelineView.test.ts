import { describe, expect, it } from 'vitest';
import {
  aspectOf,
  blockWidth,
  clampPlayhead,
  clampZoom,
  fitZoom,
  needsReseek,
  pastThreshold,
  playbackStep,
  rulerMarks,
  rulerStep,
  snapStart,
  sourceTimeAt,
  timeText,
  zoomIn,
  zoomOut,
} from './timelineView';
import { clip } from '../../../tests/kits/edlTestKit';

describe('zoom', () => {
  it.each([
    [60, 60],
    [3, 8],
    [500, 240],
    [Number.NaN, 60],
    [Number.POSITIVE_INFINITY, 60],
  ])('clampZoom(%s) = %s', (z, want) => expect(clampZoom(z)).toBe(want));

  it('steps by 1.4 within the bounds', () => {
    expect(zoomIn(60)).toBeCloseTo(84);
    expect(zoomOut(60)).toBeCloseTo(60 / 1.4);
    expect(zoomIn(200)).toBe(240);
    expect(zoomOut(10)).toBe(8);
  });

  it.each([
    ['a width', 1024, 20, 50],
    ['no width: 900 px', null, 8.76, 100],
    ['a zero width: 900 px', 0, 8.76, 100],
    ['a long edit: the lower bound', 1024, 1000, 8],
    ['a short edit: the upper bound', 1024, 1, 240],
    ['no length', 1024, 0, 60],
    ['a width below the margin', 20, 10, 60],
  ])('fits with %s', (_n, width, length, want) => expect(fitZoom(width, length)).toBeCloseTo(want));
});

describe('ruler', () => {
  it.each([
    [240, 0.5],
    [60, 2],
    [64, 1],
    [8, 10],
    [0.4, 120],
    [0.01, 120],
  ])('at %s px/s the step is %s s', (z, step) => expect(rulerStep(z)).toBe(step));

  it('places marks over the length and stops at 400', () => {
    expect(rulerMarks(60, 6)).toEqual([0, 2, 4, 6]);
    expect(rulerMarks(240, 1000)).toHaveLength(400);
  });
});

describe('time texts', () => {
  it.each([
    [0, '0.0s'],
    [6, '6.0s'],
    [59.94, '59.9s'],
    [60, '1:00.0'],
    [65.04, '1:05.0'],
    [725.5, '12:05.5'],
    [Number.NaN, '0.0s'],
  ])('%s s reads %s', (s, want) => expect(timeText(s)).toBe(want));
});

describe('dragging', () => {
  it.each([
    [3, false],
    [-3.9, false],
    [4, true],
    [5, true],
    [-5, true],
  ])('a move of %s px is a drag: %s', (dx, want) => expect(pastThreshold(dx)).toBe(want));

  it('draws a block at least 3 px wide', () => {
    expect(blockWidth(clip('a', 0, 0.01, 0), 60)).toBe(3);
    expect(blockWidth(clip('a', 0, 2, 0), 60)).toBe(120);
  });
});

describe('snapping (zoom 60: 8 px are 0.1333 s)', () => {
  const moving = clip('m', 0, 2, 10);
  const others = [clip('a', 0, 3, 0), clip('b', 0, 2, 5)];
  it.each([
    ['to 0', 0.1, 0, 0],
    ['its start to another clip end', 3.1, 0, 3],
    ['its end to another clip start', 2.95, 0, 3],
    ['its start to another clip start', 5.05, 0, 5],
    ['to the playhead', 8.1, 8, 8],
    ['its end to the playhead', 6.05, 8, 6],
    ['nothing beyond 8 px', 3.2, 0, 3.2],
    ['never below 0', -0.5, 0, 0],
  ])('snaps %s', (_n, proposed, playhead, want) => {
    expect(snapStart(proposed, moving, others, playhead, 60)).toBeCloseTo(want, 9);
  });

  it('keeps the first of two equally near targets and takes a later one only when nearer', () => {
    // Start 4.0: its end (6.0) is 1 s from nothing; the start is 0.05 s from 3.95 and from 4.05.
    const near = [clip('x', 0, 3.95, 0), clip('y', 0, 1, 4.05)];
    expect(snapStart(4, moving, near, 0, 60)).toBeCloseTo(3.95, 9);
    const nearer = [clip('x', 0, 3.95, 0), clip('y', 0, 1, 4.04)];
    expect(snapStart(4, moving, nearer, 0, 60)).toBeCloseTo(4.04, 9);
  });

  it('matches a plain scan of every target on random timelines', () => {
    let seed = 11;
    const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    // The rule stated directly: every target in order, the start before the end, a later
    // candidate only when nearer by more than 1e-6.
    const scan = (
      proposed: number,
      c: ReturnType<typeof clip>,
      list: ReturnType<typeof clip>[],
      ph: number,
      z: number,
    ) => {
      const len = c.srcOut - c.srcIn;
      const targets = [
        0,
        ...list.filter((o) => o.id !== c.id).flatMap((o) => [o.at, o.at + (o.srcOut - o.srcIn)]),
      ];
      if (ph > 1e-6) targets.push(ph);
      const reach = 8 / z + 1e-6;
      let best = proposed;
      let bestDist = Infinity;
      for (const t of targets)
        for (const [edge, start] of [
          [proposed, t],
          [proposed + len, t - len],
        ] as const) {
          const d = Math.abs(edge - t);
          if (d <= reach && d < bestDist - 1e-6) [best, bestDist] = [start, d];
        }
      return Math.max(0, best);
    };
    for (let k = 0; k < 300; k++) {
      const list = Array.from({ length: 1 + Math.floor(rand() * 12) }, (_, i) =>
        clip(`k${i}`, 0, Math.round(rand() * 40) / 10 + 0.1, Math.round(rand() * 200) / 10),
      );
      const moving = list[0]!;
      const z = [8, 20, 60, 240][k % 4]!;
      const proposed = Math.round(rand() * 250) / 10;
      const ph = k % 3 === 0 ? 0 : Math.round(rand() * 200) / 10;
      expect(snapStart(proposed, moving, list, ph, z)).toBeCloseTo(scan(proposed, moving, list, ph, z), 9);
    }
  });

  it('ignores a playhead at 0 as a target of its own (0 is one anyway) and the clip itself', () => {
    expect(snapStart(10.05, moving, [moving], 0, 60)).toBe(10.05);
  });
});

describe('playback', () => {
  // a: 0..2 at speed 2 (source 0..4); gap 2..3; b: 3..5 (source 1..3).
  const clips = [clip('a', 0, 4, 0, { speed: 2 }), clip('b', 1, 3, 3)];
  it.each([
    [1, 'a', 2],
    [1.999, 'a', 3.998],
    [3.5, 'b', 1.5],
  ])('timeline %s plays %s at source %s', (t, id, src) => {
    const hit = sourceTimeAt(clips, t)!;
    expect(hit.clip.id).toBe(id);
    expect(hit.src).toBeCloseTo(src, 9);
  });

  it('has nothing in a gap', () => expect(sourceTimeAt(clips, 2.5)).toBeNull());

  it('follows the player at the clip speed', () => {
    expect(playbackStep(clips, clips[0]!, 0, 3, 10)).toEqual({ kind: 'follow', playhead: 1.5 });
  });

  it('waits before the in-point', () => {
    expect(playbackStep(clips, clips[1]!, 3, 0.5, 10)).toEqual({ kind: 'wait' });
  });

  it('jumps over the gap at the out-point and stops after the last clip', () => {
    expect(playbackStep(clips, clips[0]!, 1.99, 4, 10)).toMatchObject({ kind: 'jump', playhead: 3, src: 1 });
    expect(playbackStep(clips, clips[1]!, 4.9, 3, 10)).toEqual({ kind: 'stop', playhead: 5 });
  });

  it('counts the last 0.05 s of the media as its end', () => {
    expect(playbackStep(clips, clips[0]!, 1.9, 3.96, 4)).toMatchObject({ kind: 'jump', playhead: 3 });
    expect(playbackStep(clips, clips[0]!, 1.9, 3.94, 4).kind).toBe('follow');
  });

  it('jumps from a gap to the next clip that starts after the playhead', () => {
    expect(playbackStep(clips, null, 2.5, 0, 0)).toMatchObject({ kind: 'jump', playhead: 3 });
    expect(playbackStep(clips, null, 5.5, 0, 0)).toEqual({ kind: 'stop', playhead: 5 });
  });

  it.each([
    [1, 1.149, false],
    [1, 1.15, true],
    [1, 0.8, true],
  ])('a player at %s for %s re-seeks: %s', (p, w, want) => expect(needsReseek(p, w)).toBe(want));

  it('pulls the playhead back when the edit got shorter', () => {
    expect(clampPlayhead(8, 5)).toBeCloseTo(4.95);
    expect(clampPlayhead(3, 5)).toBe(3);
  });

  it.each([
    ['16:9', 16, 9],
    ['1x1', 1, 1],
    ['4/3', 4, 3],
    ['', 9, 16],
    ['wide', 9, 16],
  ])('reads the ratio %s', (r, w, h) => expect(aspectOf(r)).toEqual({ w, h }));
});
