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
import { showNotice, shownByClient } from '@/api/client';
import { errorTextOf } from '@/api/errors';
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

export interface Feedback {
  toast(type: ToastType, text: string, options?: ToastOptions): void;
  /** True when the user confirmed; false when the box was cancelled or closed. */
  confirm(text: BoxText, title: string, options?: BoxOptions): Promise<boolean>;
  /** The text the user confirmed, or null when the box was cancelled or closed. */
  prompt(text: string, title: string, options?: BoxOptions): Promise<string | null>;
  /** Resolves when the box is gone, pressed or closed. */
  alert(text: string, title: string, options?: BoxOptions): Promise<void>;
  /**
   * Reports a failure: an error toast of `prefix` and the failure's text (`fallback` when it
   * carries none), except for a cloud failure the client has shown already (an ApiError of a
   * call that was not `silent`).
   */
  fail(prefix: string, e: unknown, options?: FailOptions): void;
}

export interface FailOptions {
  /** The text of a failure that carries none (errorTextOf's default when absent). */
  fallback?: string;
  /** The failing call was `silent`: the client showed nothing, so this shows a cloud failure too. */
  silent?: boolean;
}

function toast(type: ToastType, text: string, options?: ToastOptions): void {
  if (options) showNotice(type, text, options);
  else showNotice(type, text);
}

function fail(prefix: string, e: unknown, options: FailOptions = {}): void {
  if (!options.silent && shownByClient(e)) return;
  toast('error', prefix + errorTextOf(e, options.fallback));
}

export const feedback: Feedback = {
  toast,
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
  fail,
};

export interface PageFeedback extends Feedback {
  /** True until the component that asked for it unmounts: a late answer after that is dropped. */
  alive(): boolean;
}

/** The feedback seam for a component's setup, with its page-life flag. */
export function useFeedback(): PageFeedback {
  return { ...feedback, alive: usePresence().alive };
}
