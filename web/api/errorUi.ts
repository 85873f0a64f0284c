// The toasts and alert boxes of the standard error UI. Kept behind a small interface so that
// tests and test pages can record what would be shown.

import { ElMessage, ElMessageBox } from 'element-plus';

export type ToastType = 'success' | 'info' | 'warning' | 'error';

/** How long a toast stays (ms; Element's default when absent), whether equal ones merge, and
 *  whether it has a close button. */
export interface ToastOptions {
  duration?: number;
  grouping?: boolean;
  showClose?: boolean;
}

export interface ApiErrorUi {
  toast(type: ToastType, text: string, options?: ToastOptions): void;
  /** An alert box; `onConfirm` runs when its button is pressed (not when it is closed). */
  alert(
    text: string,
    title: string,
    options: { type?: ToastType; confirmText?: string; onConfirm?: () => void },
  ): void;
}

export const elementErrorUi: ApiErrorUi = {
  toast(type, text, options) {
    // Only the options given: an absent duration keeps Element's default.
    const given = Object.fromEntries(Object.entries(options ?? {}).filter(([, v]) => v !== undefined));
    ElMessage({ type, message: text, ...given });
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
