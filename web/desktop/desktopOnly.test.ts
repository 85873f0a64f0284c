import { afterEach, describe, expect, it } from 'vitest';
import {
  DESKTOP_CAPABILITY_TEXTS,
  DesktopOnlyError,
  closeDesktopOnlyDialog,
  desktopOnlyDialogState,
  handleDesktopOnlyError,
  hasDesktopCapability,
  hasMicrophoneApi,
  isSecureOrigin,
  isDesktop,
  isDesktopOnlyError,
  openDesktopOnlyDialog,
  openDownloadDialog,
} from './desktopOnly';
import { invokePlugin } from './bridge';
import {
  composeEpisodeCommand,
  ensureArchiveRootCommand,
  onComposeProgress,
  renderEdlCommand,
  saveWorkCommand,
} from './commands';

type G = { window?: unknown };

function resetDialog() {
  Object.assign(desktopOnlyDialogState, { visible: false, intent: 'limit', capability: null, detail: null });
}

afterEach(() => {
  delete (globalThis as unknown as G).window;
  resetDialog();
});

describe('DesktopOnlyError', () => {
  it('carries the capability text, and a detail in full-width parentheses', () => {
    const plain = new DesktopOnlyError('archive');
    expect(plain).toBeInstanceOf(Error);
    expect(plain).toMatchObject({ name: 'DesktopOnlyError', code: 'DESKTOP_ONLY', capability: 'archive' });
    expect(plain.message).toBe(DESKTOP_CAPABILITY_TEXTS.archive);
    const withDetail = new DesktopOnlyError('render', '第 3 集');
    expect(withDetail.message).toBe(`${DESKTOP_CAPABILITY_TEXTS.render}（第 3 集）`);
  });

  it('is recognised by its code, also as a plain object', () => {
    expect(isDesktopOnlyError(new DesktopOnlyError('trim'))).toBe(true);
    expect(isDesktopOnlyError({ code: 'DESKTOP_ONLY' })).toBe(true);
    expect(isDesktopOnlyError(new Error('x'))).toBe(false);
    expect(isDesktopOnlyError(null)).toBe(false);
    expect(isDesktopOnlyError('DESKTOP_ONLY')).toBe(false);
  });
});

describe('the notice state', () => {
  it('handleDesktopOnlyError opens the notice for the capability, without a detail', () => {
    expect(handleDesktopOnlyError(new Error('网络错误'))).toBe(false);
    expect(desktopOnlyDialogState.visible).toBe(false);

    expect(handleDesktopOnlyError(new DesktopOnlyError('editProject', '细节'))).toBe(true);
    expect({ ...desktopOnlyDialogState }).toEqual({
      visible: true,
      intent: 'limit',
      capability: 'editProject',
      detail: null,
    });

    resetDialog();
    expect(handleDesktopOnlyError({ code: 'DESKTOP_ONLY' })).toBe(true);
    expect(desktopOnlyDialogState).toMatchObject({ visible: true, capability: null });
  });

  it('opens for a download, and closing keeps the other fields', () => {
    openDesktopOnlyDialog('render', '');
    expect(desktopOnlyDialogState.detail).toBeNull();
    openDesktopOnlyDialog('render', '合成失败');
    expect(desktopOnlyDialogState.detail).toBe('合成失败');
    openDownloadDialog();
    expect({ ...desktopOnlyDialogState }).toEqual({
      visible: true,
      intent: 'download',
      capability: null,
      detail: null,
    });
    openDesktopOnlyDialog('trim');
    closeDesktopOnlyDialog();
    expect(desktopOnlyDialogState).toMatchObject({ visible: false, intent: 'limit', capability: 'trim' });
  });
});

describe('command wrappers', () => {
  it('in a browser refuse with the feature’s desktop-only error and call nothing', async () => {
    expect(isDesktop()).toBe(false);
    expect(hasDesktopCapability('render')).toBe(false);
    await expect(ensureArchiveRootCommand(null)).rejects.toMatchObject({
      code: 'DESKTOP_ONLY',
      capability: 'archive',
      message: DESKTOP_CAPABILITY_TEXTS.archive,
    });
    await expect(composeEpisodeCommand({} as never)).rejects.toBeInstanceOf(DesktopOnlyError);
    await expect(renderEdlCommand({ title: 't', outDir: '/x', segments: [] })).rejects.toMatchObject({
      code: 'DESKTOP_ONLY',
      capability: 'render',
    });
    // The render's progress never comes, and its unsubscribe does nothing.
    const stop = await onComposeProgress(() => undefined);
    expect(stop()).toBeUndefined();
    // A direct bridge call that no feature guarded still speaks the user's language.
    expect(() => invokePlugin('fs', 'exists', { path: '/x' })).toThrow(
      '这项功能需要桌面客户端，网页端用不了',
    );
  });

  it('on the desktop pass the named arguments and the command’s failure text', async () => {
    const calls: [string, unknown][] = [];
    (globalThis as unknown as G).window = {
      __QUORIX__: {
        invoke: async (command: string, args: unknown) => {
          calls.push([command, args]);
          if (command === 'save_work') throw '非法的作品 ID';
          return 'D:/VELORA';
        },
      },
    };
    expect(isDesktop()).toBe(true);
    expect(hasDesktopCapability('archive')).toBe(true);
    await expect(ensureArchiveRootCommand('D:/VELORA')).resolves.toBe('D:/VELORA');
    await expect(saveWorkCommand({ id: '../x' })).rejects.toBe('非法的作品 ID');
    expect(calls).toEqual([
      ['ensure_archive_root', { current: 'D:/VELORA' }],
      ['save_work', { data: { id: '../x' } }],
    ]);
  });
});

describe('browser capabilities', () => {
  it('isSecureOrigin: a secure context or an https page', () => {
    expect(isSecureOrigin()).toBe(false);
    (globalThis as unknown as G).window = { isSecureContext: true, location: { protocol: 'http:' } };
    expect(isSecureOrigin()).toBe(true);
    (globalThis as unknown as G).window = { isSecureContext: false, location: { protocol: 'https:' } };
    expect(isSecureOrigin()).toBe(true);
    (globalThis as unknown as G).window = { isSecureContext: false, location: { protocol: 'http:' } };
    expect(isSecureOrigin()).toBe(false);
  });

  it('hasMicrophoneApi: media devices with the user-media function', () => {
    const nav = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
    try {
      for (const [value, expected] of [
        [{ mediaDevices: { getUserMedia: () => undefined } }, true],
        [{ mediaDevices: {} }, false],
        [{}, false],
      ] as const) {
        Object.defineProperty(globalThis, 'navigator', { value, configurable: true });
        expect(hasMicrophoneApi()).toBe(expected);
      }
    } finally {
      if (nav) Object.defineProperty(globalThis, 'navigator', nav);
    }
  });
});
