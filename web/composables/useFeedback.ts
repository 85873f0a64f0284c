// The one way a page tells the user something: toasts, confirm/prompt/alert boxes, and the report
// of a failure. Toasts go through the API client's standard UI (so that a test that records that
// UI sees the page's toasts too); the boxes are Element's message boxes behind a small interface
// that tests replace. A cloud failure is shown once: by the client's standard UI (any ApiError of
// a call that was not `silent`), or by the caller when the call was `silent`.
//
// `feedback` is the same seam for plain functions outside a component (the logic modules beside
// the pages); `useFeedback()` adds `alive`, the page-life flag of the calling component.
import type { VNode } from 'vue';
import { ElMessageBox, type ElMessageBoxOptions } from 'element-plus';
// The client's modules themselves, not the barrel: a test that stands in for '@/api' keeps the seam.
import { failToastOptions, failureText, showNotice, type FailOptions } from '@/api/client';
import type { ToastOptions, ToastType } from '@/api/errorUi';
import { usePresence } from './usePresence';

export type { ToastOptions, ToastType };

/** A box's texts and buttons, as Element's message box takes them. */
export type BoxOptions = ElMessageBoxOptions;
export type BoxText = string | VNode;

/** The message boxes; tests replace them with `setFeedbackBoxes`. */
export interface FeedbackBoxes {
  /** Resolves when the user confirms; rejects when the box is cancelled or closed. */
  confirm(text: BoxText, title: string, options: BoxOptions): Promise<unknown>;
  /** Resolves with `{ value }` when the user confirms; rejects when cancelled or closed. */
  prompt(text: string, title: string, options: BoxOptions): Promise<unknown>;
  /** Resolves when the user presses the button; rejects when the box is closed. */
  alert(text: string, title: string, options: BoxOptions): Promise<unknown>;
}

export const elementBoxes: FeedbackBoxes = {
  confirm: (text, title, options) => ElMessageBox.confirm(text, title, options),
  prompt: (text, title, options) => ElMessageBox.prompt(text, title, options),
  alert: (text, title, options) => ElMessageBox.alert(text, title, options),
};

let boxes: FeedbackBoxes = elementBoxes;

/** Replaces the message boxes (tests); null puts Element's back. */
export function setFeedbackBoxes(next: FeedbackBoxes | null): void {
  boxes = next ?? elementBoxes;
}

/** What a page's logic is handed to tell the user something: its toasts, and its failures. */
export interface Notices {
  toast(type: ToastType, text: string, options?: ToastOptions): void;
  /**
   * Reports a failure, the one way a failure is reported: a toast (an error unless `level` says a
   * warning) of `prefix` and the failure's text (`fallback` when it carries none; a string is a
   * refusal's own words), except for a cloud failure the client has shown already (an ApiError of
   * a call that was not `silent`).
   */
  fail(prefix: string, e: unknown, options?: FailOptions): void;
}

export interface Feedback extends Notices {
  /** True when the user confirmed; false when the box was cancelled or closed. */
  confirm(text: BoxText, title: string, options?: BoxOptions): Promise<boolean>;
  /** The text the user confirmed, or null when the box was cancelled or closed. */
  prompt(text: string, title: string, options?: BoxOptions): Promise<string | null>;
  /** Resolves when the box is gone, pressed or closed. */
  alert(text: string, title: string, options?: BoxOptions): Promise<void>;
}

export type { FailOptions };

/** Shows a toast somewhere: the client's standard UI, or a test's recorder. */
export type ToastSink = (type: ToastType, text: string, options?: ToastOptions) => void;

/** Notices shown through `show`, their failures by the one rule: the seam's own go to the client's
 *  standard UI; a test hands a page's logic some that go to its recorder. */
export function noticesThrough(show: ToastSink): Notices {
  const toast: ToastSink = (type, text, options) => (options ? show(type, text, options) : show(type, text));
  return {
    toast,
    fail(prefix, e, options) {
      const text = failureText(prefix, e, options);
      if (text !== null) toast(options?.level ?? 'error', text, failToastOptions(options));
    },
  };
}

/** The same notices with a page's own defaults for the toast options a call leaves out; with
 *  `alive`, nothing is shown once the page is gone. */
export function noticesWith(
  base: Notices,
  defaults: ToastOptions,
  alive: () => boolean = () => true,
): Notices {
  const withDefaults = <T extends ToastOptions>(options: T | undefined): T | undefined => {
    const given = Object.entries(options ?? {}).filter(([, v]) => v !== undefined);
    const merged = { ...defaults, ...Object.fromEntries(given) } as T;
    return Object.keys(merged).length ? merged : undefined;
  };
  return {
    toast: (type, text, options) => {
      if (alive()) base.toast(type, text, withDefaults(options));
    },
    fail: (prefix, e, options) => {
      if (alive()) base.fail(prefix, e, withDefaults(options));
    },
  };
}

const clientNotices = noticesThrough(showNotice);

export const feedback: Feedback = {
  ...clientNotices,
  confirm: (text, title, options = {}) =>
    boxes.confirm(text, title, options).then(
      () => true,
      () => false,
    ),
  prompt: (text, title, options = {}) =>
    boxes.prompt(text, title, options).then(
      (answer) => String((answer as { value?: unknown } | null)?.value ?? ''),
      () => null,
    ),
  alert: (text, title, options = {}) =>
    boxes.alert(text, title, options).then(
      () => undefined,
      () => undefined,
    ),
};

export interface PageFeedback extends Feedback {
  /** True until the component that asked for it unmounts: a late answer after that is dropped. */
  alive(): boolean;
}

/** The feedback seam for a component's setup, with its page-life flag. */
export function useFeedback(): PageFeedback {
  return { ...feedback, alive: usePresence().alive };
}
