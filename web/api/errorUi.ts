// The toasts and alert boxes of the standard error UI. Kept behind a small interface so that
// tests and test pages can record what would be shown.

import { ElMessage, ElMessageBox } from 'element-plus';

export type ToastType = 'success' | 'info' | 'warning' | 'error';

export interface ApiErrorUi {
  toast(type: ToastType, text: string): void;
  alert(text: string, title: string, options: { type?: ToastType; confirmText?: string }): void;
}

export const elementErrorUi: ApiErrorUi = {
  toast(type, text) {
    ElMessage({ type, message: text });
  },
  alert(text, title, options) {
    ElMessageBox.alert(text, title, {
      type: options.type,
      confirmButtonText: options.confirmText ?? '确定',
    }).catch(() => undefined);
  },
};
