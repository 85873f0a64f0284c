import { describe, expect, it } from 'vitest';
import { minuteText, httpLink } from './format';

describe('formats', () => {
  it.each([
    ['', '—'],
    ['not a time', 'not a time'],
    [new Date(2026, 0, 5, 7, 3).toISOString(), '2026-01-05 07:03'],
  ])('minute text of %j', (v, want) => expect(minuteText(v)).toBe(want));

  it.each([
    ['https://x.example/a.pdf', 'https://x.example/a.pdf'],
    ['javascript:alert(1)', null],
    ['data:application/pdf;base64,AA', null],
    ['ftp://x/y', null],
  ])('links %j only when http(s)', (v, want) => expect(httpLink(v)).toBe(want));
});
