// Notices for a page's logic under test: what they show is recorded, and their failures follow
// the seam's own rule (a cloud failure the client showed is not shown again).
import { noticesThrough, type Notices, type ToastType } from '../../web/composables/useFeedback';

/** A toast as the user would see it: its type, its text and, when given, how long it stays. */
export interface ShownToast {
  type: ToastType;
  text: string;
  duration?: number;
}

/** Notices that record each toast into `shown`, with its duration when the call gave one. */
export function recordedNotices(shown: ShownToast[] = []): Notices & { shown: ShownToast[] } {
  const notices = noticesThrough((type, text, options) =>
    shown.push(options?.duration === undefined ? { type, text } : { type, text, duration: options.duration }),
  );
  return { ...notices, shown };
}
