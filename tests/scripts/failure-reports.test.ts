// The lint rule that keeps a failure reported one way: code planted in a file is linted with the
// project's own configuration, and the rule speaks up exactly where an error toast is made by
// hand outside the feedback seam.

import { describe, expect, it } from 'vitest';
import { ESLint } from 'eslint';
import { resolve } from 'node:path';

const ROOT = resolve(import.meta.dirname, '../..');
const eslint = new ESLint({ cwd: ROOT });

async function complaints(file: string, body: string): Promise<string[]> {
  const script = `declare const feedback: any, deps: any, errorUi: any, ElMessage: any;
declare function toast(...a: unknown[]): void;
declare function showNotice(...a: unknown[]): void;
declare function errorTextOf(...a: unknown[]): string;
export function planted(e: unknown): void {
  ${body};
}
`;
  const code = file.endsWith('.vue') ? `<script setup lang="ts">\n${script}</script>\n` : script;
  const [result] = await eslint.lintText(code, { filePath: resolve(ROOT, file) });
  expect(result!.messages.filter((m) => m.fatal)).toEqual([]);
  return result!.messages
    .filter((m) => m.ruleId === 'no-restricted-syntax' && /feedback\.fail/.test(m.message))
    .map((m) => m.message);
}

describe('an error toast made by hand', () => {
  it.each([
    ['web/views/edit/planted.ts', "feedback.toast('error', '保存失败：' + String(e))"],
    [
      'web/views/account/Planted.vue',
      "feedback.toast('error', `下载失败：${String(e)}`, { duration: 3600 })",
    ],
    ['web/views/story/novel/planted.ts', "deps.toast('error', '删除失败')"],
    ['web/views/shots/studio/planted.ts', "deps.toast({ type: 'error', text: '先别生成', duration: 9000 })"],
    ['web/views/edit/planted.ts', "toast('error', '读不到列表')"],
    ['web/stores/planted.ts', "showNotice('error', '检查更新失败')"],
    ['web/components/planted.ts', "ElMessage.error('失败')"],
    // A warning made of a caught failure bypasses the rule as much.
    ['web/views/account/planted.ts', "feedback.toast('warning', `拉取失败：${errorTextOf(e, '未知原因')}`)"],
  ])('in %s: %s is refused', async (file, body) => {
    expect(await complaints(file, body)).toHaveLength(1);
  });

  it.each([
    ['web/views/edit/planted.ts', "feedback.fail('保存失败：', e)"],
    ['web/views/edit/planted.ts', "feedback.fail('', '本地存储空间不足', { duration: 3600 })"],
    ['web/views/edit/planted.ts', "feedback.toast('warning', '请先选择归档目录')"],
    [
      'web/views/account/planted.ts',
      "feedback.fail('拉取失败：', e, { fallback: '未知原因', level: 'warning' })",
    ],
    ['web/views/studio/jobs/planted.ts', "deps.toast(ok ? 'success' : 'warning', '已取消')"],
    // The seam itself, and the client's standard UI it goes through.
    ['web/composables/useFeedback.ts', "toast('error', '保存失败')"],
    ['web/api/client.ts', "errorUi.toast('error', '请求签名校验失败，请刷新页面重试')"],
    // A test records toasts as it likes.
    ['web/views/edit/planted.test.ts', "toast('error', '保存失败')"],
  ])('in %s: %s is allowed', async (file, body) => {
    expect(await complaints(file, body)).toEqual([]);
  });
});
