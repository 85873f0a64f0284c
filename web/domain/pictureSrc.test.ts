import { describe, expect, it, vi } from 'vitest';
import { isSafePictureSrc } from './pictureSrc';

// The service in force is the local one, on plain http.
vi.mock('@/api/base', () => ({ getApiBase: () => 'http://127.0.0.1:4010' }));

describe('isSafePictureSrc', () => {
  it.each([
    ['https://cdn.example/a.png', true],
    ['data:image/png;base64,AA', true],
    ['blob:http://x/1', true],
    ['quorix-asset://localhost/%2Fa.png', true],
    ['http://cdn.example/a.png', false],
    ['http://127.0.0.1:4010/media/p/1.png', true],
    ['http://127.0.0.1:4011/media/p/1.png', false],
    ['javascript:alert(1)', false],
    ['data:text/html,<b>', false],
    ['', false],
    [null, false],
  ])('picture %j', (src, ok) => expect(isSafePictureSrc(src)).toBe(ok));
});
