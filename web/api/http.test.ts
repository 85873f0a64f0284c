import { describe, expect, it } from 'vitest';
import { readBodyBytes } from './http';

/** An answer whose body arrives as the given chunks; `cancelled` turns true when the reader is cancelled. */
function streamed(chunks: number[][]): { res: Response; state: { cancelled: boolean } } {
  const state = { cancelled: false };
  let i = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (i < chunks.length) controller.enqueue(new Uint8Array(chunks[i++]));
      else controller.close();
    },
    cancel() {
      state.cancelled = true;
    },
  });
  return { res: new Response(body), state };
}

describe('readBodyBytes', () => {
  it('joins the chunks of a stream and reports the count after each one that holds bytes', async () => {
    const { res } = streamed([[1, 2], [], [3], [4, 5, 6]]);
    const seen: Array<[number, boolean]> = [];
    const bytes = await readBodyBytes(res, (got, whole) => seen.push([got, whole]));
    expect([...bytes]).toEqual([1, 2, 3, 4, 5, 6]);
    expect(seen).toEqual([
      [2, false],
      [3, false],
      [6, false],
    ]);
  });

  it('reads a body without a stream in one piece and says so', async () => {
    const res = {
      body: null,
      arrayBuffer: async () => new Uint8Array([7, 8, 9]).buffer,
    } as unknown as Response;
    const seen: Array<[number, boolean]> = [];
    const bytes = await readBodyBytes(res, (got, whole) => seen.push([got, whole]));
    expect([...bytes]).toEqual([7, 8, 9]);
    expect(seen).toEqual([[3, true]]);
  });

  it('stops at the error the listener throws and cancels the stream', async () => {
    const { res, state } = streamed([
      [1, 2],
      [3, 4],
      [5, 6],
    ]);
    const seen: number[] = [];
    const read = readBodyBytes(res, (got) => {
      seen.push(got);
      if (got > 3) throw new Error('size');
    });
    await expect(read).rejects.toThrow('size');
    expect(seen).toEqual([2, 4]);
    await expect.poll(() => state.cancelled, { timeout: 10_000 }).toBe(true);
  });
});
