// The plain SHA-256 against Node's digest, around the padding boundaries and with multi-byte text.
import { createHash } from 'node:crypto';
import { expect, it } from 'vitest';
import { sha256Hex, sha256HexSync } from './biblesHash';

it.each(['', 'abc', '雨夜'.repeat(100), 'x'.repeat(55), 'x'.repeat(56), 'x'.repeat(64), '😀'])(
  'hashes %j like the platform digest',
  async (t) => {
    const want = createHash('sha256').update(t, 'utf8').digest('hex');
    expect(sha256HexSync(t)).toBe(want);
    expect(await sha256Hex(t)).toBe(want);
  },
);
