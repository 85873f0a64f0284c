import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeWorkspace } from '../../tests/kits/fakeWorkspace';
import { openExternalUrl } from './app';

type W = { window?: unknown };
afterEach(() => {
  delete (globalThis as unknown as W).window;
});

describe('openExternalUrl', () => {
  it.each(['ftp://example.com/a', 'mailto:a@b.c', 'example.com', '', 'javascript:alert(1)', ' //x.y'])(
    'refuses %j before any other step',
    async (url) => {
      const open = vi.fn();
      (globalThis as unknown as W).window = { open };
      await expect(openExternalUrl(url)).rejects.toThrow(`不支持的链接：${url}`);
      expect(open).not.toHaveBeenCalled();
    },
  );

  it('in a browser opens a new tab without opener and referrer', async () => {
    const open = vi.fn(() => null);
    (globalThis as unknown as W).window = { open };
    await openExternalUrl('  HTTPS://example.com/a?b=1 ');
    expect(open).toHaveBeenCalledWith('HTTPS://example.com/a?b=1', '_blank', 'noopener,noreferrer');
  });

  it('in a browser that refuses the window fails with the manual-visit text', async () => {
    (globalThis as unknown as W).window = {
      open: () => {
        throw new Error('blocked');
      },
    };
    await expect(openExternalUrl('http://example.com')).rejects.toThrow(
      '浏览器拦截了新窗口，请手动访问 http://example.com',
    );
  });

  it('on the desktop asks the program to open the link and passes its failure on', async () => {
    const fake = installFakeWorkspace();
    try {
      fake.bridge.invoke = async (command, args) => {
        fake.calls.push({ command, args: args ?? {} });
        if ((args as { url: string }).url.includes('fail')) throw '打开失败: 没有浏览器';
        return (args as { url: string }).url;
      };
      await openExternalUrl(' https://example.com ');
      expect(fake.calls).toEqual([{ command: 'open_url', args: { url: 'https://example.com' } }]);
      await expect(openExternalUrl('https://fail.example')).rejects.toThrow('打开失败: 没有浏览器');
    } finally {
      fake.uninstall();
    }
  });
});
