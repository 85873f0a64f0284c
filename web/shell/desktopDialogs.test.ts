// @vitest-environment happy-dom
// The import dialog over a temporary archive folder behind the page bridge, and the desktop-only
// notice with the client download. Texts from files and from the service appear as text.
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';

const messages: { type: string; message: string }[] = [];
vi.mock('element-plus', async (importOriginal) => ({
  ...(await importOriginal<typeof import('element-plus')>()),
  ElMessage: (o: { type: string; message: string }) => messages.push(o),
}));

const download = vi.fn();
vi.mock('../api/client', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../api/client')>()),
  apiGet: (p: string) => download(p),
}));

import { installArchiveTestBridge, type ArchiveTestBridge } from '../../tests/kits/archiveTestBridge';

let bridge: ArchiveTestBridge | null = null;

beforeEach(() => {
  messages.length = 0;
  download.mockReset();
  localStorage.clear();
});
afterEach(() => {
  bridge?.uninstall();
  bridge = null;
  document.body.innerHTML = '';
});

describe('ArchiveImportDialog', () => {
  it('scans, lists with statuses, imports the selection and shows hostile titles as text', async () => {
    bridge = installArchiveTestBridge();
    const root = path.join(bridge.home, 'archive');
    fs.mkdirSync(root);
    localStorage.setItem('quorix_archive_cfg', JSON.stringify({ root, manual: true }));
    const archive = await import('../archive/archive');
    await archive.ensureArchiveRoot();
    const title = '<img src=x onerror=alert(1)>';
    await archive.archiveNovel({
      id: 'book-1',
      title,
      chapters: [{ no: 1, title: '一', content: '正文', wordCount: 2 }],
      createdAt: '2025-03-01T00:00:00.000Z',
      updatedAt: '2025-03-02T00:00:00.000Z',
    });
    const hollow = path.join(root, '小说', '空本子_2025-01-03');
    fs.mkdirSync(hollow);
    fs.writeFileSync(path.join(hollow, '全书_空本子.md'), '# 空本子\n\n## 第1章 一\n\n');

    const Dialog = (await import('@/components/ArchiveImportDialog.vue')).default;
    const w = mount(Dialog, { attachTo: document.body });
    await vi.waitFor(async () => {
      await flushPromises();
      expect(w.text()).toContain('共发现 2 部作品 · 可导入 1 部');
    });
    expect(w.text()).toContain(`扫描位置：${root}`);
    expect(w.text()).toContain('故事（2）');
    expect(w.text()).toContain(`《${title}》`);
    expect(w.find('img').exists()).toBe(false);
    expect(w.text()).toContain('归档目录里只有章节标题、没有正文，导进来会是空本子');
    expect(w.findAll('[data-testid="archive-row"]').map((r) => r.find('.aid-status').text())).toEqual([
      '可导入',
      '无正文',
    ]);
    const run = w.find('[data-testid="archive-import-run"]');
    expect(run.text()).toBe('导入选中（1）');

    await run.trigger('click');
    await vi.waitFor(async () => {
      await flushPromises();
      expect(w.emitted('imported')).toEqual([[1]]);
    });
    expect(messages).toContainEqual({ type: 'success', message: '已导入 1 部历史作品' });
    await vi.waitFor(async () => {
      await flushPromises();
      expect(w.find('[data-testid="archive-result"]').text()).toContain('本次结果：导入 1 · 跳过 0 · 失败 0');
      expect(w.findAll('.aid-status').map((s) => s.text())).toEqual(['无正文', '已导入·应用内更新']);
    });
    expect(w.text()).toContain('归档里的作品应用内都已有（且不更旧）');

    await w.find('.aid-mask').trigger('click');
    expect(w.emitted('close')).toHaveLength(1);
    w.unmount();
  });
});

describe('DesktopOnlyDialog', () => {
  it('explains a refused feature and opens the download only through the link opener', async () => {
    bridge = installArchiveTestBridge();
    download.mockResolvedValue({
      available: true,
      version: '<b>v1.2.0</b>',
      packageSize: '86 MB',
      downloadUrl: 'https://download.example.invalid/setup.exe',
    });
    const { openDesktopOnlyDialog, desktopOnlyDialogState } = await import('../desktop/desktopOnly');
    const { resetClientDownload } = await import('../archive/archiveImport');
    resetClientDownload();
    const Dialog = (await import('./DesktopOnlyDialog.vue')).default;
    const w = mount(Dialog, { attachTo: document.body });
    openDesktopOnlyDialog('render', '当前在浏览器里');
    await flushPromises();
    await flushPromises();
    expect(w.text()).toContain('该功能需要桌面客户端');
    expect(w.text()).toContain('导出成片要在本机调用渲染程序合成视频，网页端没有这个运行环境。');
    expect(w.text()).toContain('当前在浏览器里');
    expect(w.text()).toContain('<b>v1.2.0</b> · 86 MB');
    expect(w.find('b').exists()).toBe(false);
    await w.find('[data-testid="download-client"]').trigger('click');
    await flushPromises();
    expect(bridge.opened).toEqual(['https://download.example.invalid/setup.exe']);

    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await flushPromises();
    expect(desktopOnlyDialogState.visible).toBe(false);
    // The first answer is kept for the run.
    openDesktopOnlyDialog(null);
    await flushPromises();
    expect(download).toHaveBeenCalledTimes(1);
    expect(w.text()).toContain('该功能需要在本机运行，浏览器环境无法完成。');
    w.unmount();
  });

  it('without download information says why, and asks again next time', async () => {
    download.mockRejectedValue(new Error('offline'));
    const { openDownloadDialog, closeDesktopOnlyDialog } = await import('../desktop/desktopOnly');
    const { resetClientDownload } = await import('../archive/archiveImport');
    resetClientDownload();
    const Dialog = (await import('./DesktopOnlyDialog.vue')).default;
    const w = mount(Dialog, { attachTo: document.body });
    openDownloadDialog();
    await flushPromises();
    await flushPromises();
    expect(w.text()).toContain('下载桌面客户端');
    expect(w.text()).toContain('暂时无法获取下载地址，请稍后再试');
    expect(w.find('[data-testid="download-client"]').exists()).toBe(false);
    closeDesktopOnlyDialog();
    await flushPromises();
    download.mockResolvedValue({ available: false, reason: '' });
    openDownloadDialog();
    await flushPromises();
    await flushPromises();
    expect(download).toHaveBeenCalledTimes(2);
    expect(w.text()).toContain('客户端下载地址暂未配置');
    w.unmount();
  });
});

describe('start-up hook of the shell', () => {
  it('finds the bible sync', async () => {
    const bibles = await import('../stores/bibles');
    // In a browser, signed out: the sync answers without asking anything.
    await expect(bibles.syncBibles()).resolves.toEqual({
      pulled: 0,
      pushed: 0,
      skipped: 0,
      reached: false,
    });
  });
});
