// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';

const deps = vi.hoisted(() => ({
  desktop: true,
  fetchLatestVersion: vi.fn(),
  ackUpdate: vi.fn(),
  openExternalUrl: vi.fn(),
}));
const toasts = vi.hoisted(() => [] as Array<{ type: string; message: string }>);

vi.mock('@/desktop/bridge', () => ({ isDesktop: () => deps.desktop }));
vi.mock('@/stores/app', () => ({
  appVersion: () => 'v1.1.12',
  fetchLatestVersion: deps.fetchLatestVersion,
  ackUpdate: deps.ackUpdate,
  openExternalUrl: deps.openExternalUrl,
}));
vi.mock('element-plus', () => ({
  ElMessage: (o: { type: string; message: string }) => toasts.push(o),
  ElButton: { template: '<button><slot /></button>' },
  ElTag: { template: '<span><slot /></span>' },
}));

import { INSTALL_NOTICE, downloadLinkOf, nextProgress, noteLines, useUpdateStore } from './update';

const found = (version: string, extra: Record<string, unknown> = {}) => ({
  updateAvailable: true,
  forceUpdate: false,
  latest: {
    version,
    notes: ' 修复若干问题 \n\n 新增导出 ',
    downloadUrl: 'https://dl.example.com/q-' + version + '.exe',
  },
  ...extra,
});

beforeEach(() => {
  setActivePinia(createPinia());
  localStorage.clear();
  toasts.length = 0;
  deps.desktop = true;
  deps.fetchLatestVersion.mockReset();
  deps.ackUpdate.mockReset().mockResolvedValue(null);
  deps.openExternalUrl.mockReset().mockResolvedValue(undefined);
});

describe('update checks', () => {
  it('in a browser answers up to date without a request', async () => {
    deps.desktop = false;
    const s = useUpdateStore();
    await s.check({ silent: false, forced: true });
    expect(s.phase).toBe('uptodate');
    expect(deps.fetchLatestVersion).not.toHaveBeenCalled();
    expect(toasts).toEqual([{ type: 'info', message: '网页版打开时即为最新版本，无需更新', grouping: true }]);
  });

  it('asks with the current version and offers a newer one', async () => {
    deps.fetchLatestVersion.mockResolvedValue(found('v1.2.0'));
    const s = useUpdateStore();
    await s.check();
    expect(deps.fetchLatestVersion.mock.calls[0][0]).toBe('v1.1.12');
    expect(s.phase).toBe('found');
    expect(s.dialogVisible).toBe(true);
    expect(s.latestVersion).toBe('v1.2.0');
  });

  it('does not offer a skipped version automatically, but a manual check does', async () => {
    deps.fetchLatestVersion.mockResolvedValue(found('v1.2.0'));
    const s = useUpdateStore();
    await s.check();
    s.skipThisVersion();
    expect(localStorage.getItem('quorix_skipped_version')).toBe('v1.2.0');
    await s.check();
    expect([s.phase, s.dialogVisible]).toEqual(['idle', false]);
    await s.check({ silent: false, forced: true });
    expect([s.phase, s.dialogVisible]).toEqual(['found', true]);
  });

  it('ignores a manual check while another is in flight', async () => {
    let release: (v: unknown) => void = () => undefined;
    deps.fetchLatestVersion.mockReturnValue(new Promise((r) => (release = r)));
    const s = useUpdateStore();
    const first = s.check();
    await s.check({ silent: false, forced: true });
    expect(deps.fetchLatestVersion).toHaveBeenCalledTimes(1);
    expect(toasts).toEqual([]);
    release({ updateAvailable: false });
    await first;
    expect(s.phase).toBe('uptodate');
  });

  it('reports a failed manual check and stays silent for an automatic one', async () => {
    deps.fetchLatestVersion.mockRejectedValue(new Error('offline'));
    const s = useUpdateStore();
    await s.check();
    expect(toasts).toEqual([]);
    await s.check({ silent: false, forced: true });
    expect(toasts.map((t) => t.message)).toEqual(['检查更新失败：无法连接服务器']);
    expect(s.phase).toBe('idle');
  });

  it('runs the simulated download every 180 ms to 100, acknowledges it, then installs and returns to idle', async () => {
    vi.useFakeTimers();
    try {
      deps.fetchLatestVersion.mockResolvedValue(found('v2.0.0', { forceUpdate: true }));
      const s = useUpdateStore();
      await s.check();
      s.startDownload();
      expect([s.phase, s.progress]).toEqual(['downloading', 0]);
      const seen: number[] = [];
      for (let i = 0; i < 25 && s.phase === 'downloading'; i++) {
        await vi.advanceTimersByTimeAsync(180);
        seen.push(s.progress);
      }
      expect(s.phase).toBe('ready');
      expect(seen.at(-1)).toBe(100);
      expect(seen.length).toBeGreaterThanOrEqual(7);
      expect(seen.length).toBeLessThanOrEqual(20);
      expect(deps.ackUpdate).toHaveBeenCalledWith('v2.0.0');
      expect(deps.openExternalUrl).not.toHaveBeenCalled();
      // A second start while ready does nothing.
      s.startDownload();
      expect(s.phase).toBe('ready');
      s.installAndRestart();
      expect([s.phase, s.dialogVisible]).toEqual(['idle', false]);
      expect(toasts.at(-1)?.message).toBe(INSTALL_NOTICE);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<[string, number, number]>([
    ['the smallest step', 0, 5],
    ['the largest step', 0.999, 16],
    ['capped at 100', 0.5, 100],
  ])('a download step: %s', (_n, random, want) => {
    expect(nextProgress(want === 100 ? 95 : 0, random)).toBe(want);
  });

  it('a failed acknowledgement is ignored; a link in the reply opens beside the simulated flow', async () => {
    vi.useFakeTimers();
    try {
      deps.ackUpdate.mockRejectedValue(new Error('offline'));
      deps.fetchLatestVersion.mockResolvedValue(found('v1.2.0'));
      const s = useUpdateStore();
      await s.check();
      await s.openDownloadLink();
      expect(deps.openExternalUrl).toHaveBeenCalledWith('https://dl.example.com/q-v1.2.0.exe');
      expect(s.phase).toBe('found');
      s.startDownload();
      await vi.advanceTimersByTimeAsync(180 * 20);
      expect(s.phase).toBe('ready');
      expect(toasts).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('offers no link that is not https, and shows the notes line by line', () => {
    expect(downloadLinkOf({ latest: { downloadUrl: 'http://dl.example.com/a.exe' } })).toBe('');
    expect(downloadLinkOf({ latest: { downloadUrl: 'javascript:alert(1)' } })).toBe('');
    expect(downloadLinkOf({ latest: {} })).toBe('');
    expect(noteLines(' a \n\n b\r\n')).toEqual(['a', 'b']);
  });

  it('checks 3 s after the layout appears and then hourly; a second start adds nothing', async () => {
    vi.useFakeTimers();
    try {
      deps.fetchLatestVersion.mockResolvedValue({ updateAvailable: false });
      const s = useUpdateStore();
      s.startAutoCheck();
      s.startAutoCheck();
      await vi.advanceTimersByTimeAsync(2_999);
      expect(deps.fetchLatestVersion).toHaveBeenCalledTimes(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(deps.fetchLatestVersion).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(3_600_000);
      expect(deps.fetchLatestVersion).toHaveBeenCalledTimes(2);
      s.stopAutoCheck();
      await vi.advanceTimersByTimeAsync(3_600_000);
      expect(deps.fetchLatestVersion).toHaveBeenCalledTimes(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('UpdateDialog', () => {
  it('shows the version, its notes and a forced tag, offers no skip when forced and never a finished download', async () => {
    const { mount } = await import('@vue/test-utils');
    const UpdateDialog = (await import('@/shell/UpdateDialog.vue')).default;
    deps.fetchLatestVersion.mockResolvedValue(found('v2.0.0', { forceUpdate: true }));
    const s = useUpdateStore();
    await s.check();
    const w = mount(UpdateDialog, { global: { stubs: { LegalInfo: true } } });
    expect(w.text()).toContain('发现新版本');
    expect(w.text()).toContain('v2.0.0');
    expect(w.text()).toContain('强制更新');
    expect(w.findAll('li').map((li) => li.text())).toEqual(['修复若干问题', '新增导出']);
    expect(w.text()).not.toContain('跳过此版本');
    expect(w.text()).not.toContain('下载完成');
    expect(w.text()).toContain('v1.1.12 → v2.0.0');
  });

  it('a forced update without a link still has its way out: update, then install', async () => {
    vi.useFakeTimers();
    try {
      const { mount } = await import('@vue/test-utils');
      const UpdateDialog = (await import('@/shell/UpdateDialog.vue')).default;
      deps.fetchLatestVersion.mockResolvedValue({
        updateAvailable: true,
        forceUpdate: true,
        latest: { version: 'v2.0.0' },
      });
      const s = useUpdateStore();
      await s.check();
      const w = mount(UpdateDialog, {
        global: {
          stubs: {
            LegalInfo: true,
            ElButton: { template: '<button @click="$attrs.onClick?.()"><slot /></button>' },
          },
        },
      });
      expect(w.text()).not.toContain('在浏览器中打开下载地址');
      await w.find('[data-testid="update-start"]').trigger('click');
      expect(w.text()).toContain('正在下载… 0%');
      expect(w.text()).toContain('更新包下载中，请勿关闭应用…');
      await vi.advanceTimersByTimeAsync(180 * 20);
      expect(w.text()).toContain('下载完成，可以安装');
      await w.find('[data-testid="update-install"]').trigger('click');
      expect(s.dialogVisible).toBe(false);
      expect(w.find('[data-testid="update-dialog"]').exists()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
