// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import jsQR from 'jsqr';
import QrCode from './QrCode.vue';
import QrMock from './QrMock.vue';
import { encodeQr, fnv1a, mockCells } from './qr';

/** Rasterises the unit-square path of a drawn code (as the component renders it) and decodes it. */
function decodeDrawn(svg: Element): string | null {
  const side = Number(svg.getAttribute('viewBox')!.split(' ')[3]);
  const d = svg.querySelector('path')!.getAttribute('d')!;
  const scale = 6;
  const w = side * scale;
  const px = new Uint8ClampedArray(w * w * 4).fill(255);
  for (const m of d.matchAll(/M(\d+) (\d+)h1v1h-1z/g)) {
    const cx = Number(m[1]);
    const cy = Number(m[2]);
    for (let y = cy * scale; y < (cy + 1) * scale; y++) {
      for (let x = cx * scale; x < (cx + 1) * scale; x++) {
        const i = (y * w + x) * 4;
        px[i] = px[i + 1] = px[i + 2] = 0;
      }
    }
  }
  return jsQR(px, w, w)?.data ?? null;
}

describe('QrCode', () => {
  it.each([
    ['https://open.weixin.qq.com/connect/qrconnect?appid=wx1&state=t-123#wechat_redirect'],
    ['qr-1734000000000-alipay-life'],
    ['扫码登录 · 澜川坊'],
  ])('draws a code that decodes back to %s', (value) => {
    const w = mount(QrCode, { props: { value, size: 240 } });
    const svg = w.find('svg').element;
    expect(svg.getAttribute('width')).toBe('240');
    expect(decodeDrawn(svg)).toBe(value);
  });

  it('keeps the quiet zone it is given', () => {
    const w = mount(QrCode, { props: { value: 'x', margin: 4 } });
    const d = w.find('path').attributes('d')!;
    const xs = [...d.matchAll(/M(\d+) (\d+)/g)].flatMap((m) => [Number(m[1]), Number(m[2])]);
    expect(Math.min(...xs)).toBe(4);
    expect(decodeDrawn(w.find('svg').element)).toBe('x');
  });

  it('encodes at level Q when a logo is shown, whatever level was asked', () => {
    const value = 'weixin://wxpay/bizpayurl?pr=abc';
    const w = mount(QrCode, { props: { value, level: 'L', logo: '微信' } });
    expect(w.find('path').attributes('d')).toBe(encodeQr(value, 'Q').path);
    expect(encodeQr(value, 'L').path).not.toBe(encodeQr(value, 'Q').path);
    expect(w.find('.qr-logo').text()).toBe('微信');
  });
});

describe('QrMock', () => {
  it('hashes the empty seed to the FNV offset basis and still draws', () => {
    expect(fnv1a('')).toBe(2166136261);
    const w = mount(QrMock, { props: { seed: '' } });
    expect(w.findAll('.qr-mock-cell').length).toBeGreaterThan(0);
  });

  it('gives the same picture for the same seed and another for a seed one character off', () => {
    const a = mount(QrMock, { props: { seed: 'ticket-a1' } }).html();
    expect(mount(QrMock, { props: { seed: 'ticket-a1' } }).html()).toBe(a);
    expect(mount(QrMock, { props: { seed: 'ticket-a2' } }).html()).not.toBe(a);
  });

  it('leaves the outer ring and the finder zones free and darkens about 48 per cent of the rest', () => {
    let dark = 0;
    let total = 0;
    for (let i = 0; i < 200; i++) {
      const cells = mockCells(`seed-${i}`);
      for (const { x, y } of cells) {
        expect(x >= 1 && x <= 23 && y >= 1 && y <= 23).toBe(true);
        expect((x < 8 && y < 8) || (x > 16 && y < 8) || (x < 8 && y > 16)).toBe(false);
      }
      dark += cells.length;
      total += 23 * 23 - 3 * 49; // inner cells outside the three finder corners
    }
    expect(dark / total).toBeGreaterThan(0.45);
    expect(dark / total).toBeLessThan(0.51);
  });

  it('scales cells to size / 25 and draws the three finder squares', () => {
    const w = mount(QrMock, { props: { seed: 's', size: 250, logo: '支付' } });
    const cell = w.find('.qr-mock-cell');
    expect(cell.attributes('width')).toBe('10');
    const finders = w.findAll('g');
    expect(
      finders.map((g) => [g.findAll('rect')[0].attributes('x'), g.findAll('rect')[0].attributes('y')]),
    ).toEqual([
      ['0', '0'],
      ['180', '0'],
      ['0', '180'],
    ]);
    expect(w.find('.qr-logo').text()).toBe('支付');
  });
});
