// The toasts and alert boxes of the standard error UI. Kept behind a small interface so that
// tests and test pages can record what would be shown.

import { ElMessage, ElMessageBox } from 'element-plus';

export type ToastType = 'success' | 'info' | 'warning' | 'error';

export interface ApiErrorUi {
  toast(type: ToastType, text: string): void;
  /** An alert box; `onConfirm` runs when its button is pressed (not when it is closed). */
  alert(
    text: string,
    title: string,
    options: { type?: ToastType; confirmText?: string; onConfirm?: () => void },
  ): void;
}

export const elementErrorUi: ApiErrorUi = {
  toast(type, text) {
    ElMessage({ type, message: text });
  },
  alert(text, title, options) {
    ElMessageBox.alert(text, title, {
      type: options.type,
      confirmButtonText: options.confirmText ?? '确定',
    }).then(
      () => options.onConfirm?.(),
      () => undefined,
    );
  },
};
