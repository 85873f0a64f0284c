// Cutting user and model texts to a length without halving a character. The limits of the texts
// count UTF-16 units (one per Chinese character); a cut that would fall inside a surrogate pair
// (an emoji, a rare ideograph) steps back before the pair, so no lone half is kept, shown or
// stored.

const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

/** Whether a cut before index `at` of `text` would part a surrogate pair. */
function inPair(text: string, at: number): boolean {
  return at > 0 && at < text.length && isHigh(text.charCodeAt(at - 1)) && isLow(text.charCodeAt(at));
}

/**
 * The units of `text` from `start` to `end` (indexes clamped to the text), each end moved inward
 * off the middle of a pair: at most `end - start` units, never half of a character.
 */
export function sliceUtf16(text: string, start: number, end: number = text.length): string {
  const at = (i: number) => Math.min(text.length, Math.max(0, Math.trunc(i) || 0));
  let a = at(start);
  let b = at(end);
  if (inPair(text, a)) a += 1;
  if (inPair(text, b)) b -= 1;
  return a < b ? text.slice(a, b) : '';
}

/** The first `n` UTF-16 units of `text` at most, never half of a character. */
export function cutUtf16(text: string, n: number): string {
  return text.length <= n ? text : sliceUtf16(text, 0, Math.max(0, n));
}
