// One user action against the service: `busy` while it runs (a second run meanwhile is ignored),
// and the one error rule, that of `feedback.fail`. A cloud failure is shown once: by the client's
// standard UI, or, when the action's calls are `silent`, by the caller from `error` (the client's
// shown text). Any other failure is reported once, unless the component that made the action has
// gone meanwhile.
import { getCurrentScope, onScopeDispose, ref, type Ref } from 'vue';
import { errorTextOf } from '@/api/errors';
import { feedback } from './useFeedback';

export interface RunOptions {
  /** The action's calls are silent: the failure's text goes to `error` instead of a toast. */
  silent?: boolean;
  /** The text of a failure that carries none (in `error`, or in its toast). */
  fallback?: string;
  /** Sees every failure (after `error` is set), e.g. to start a count-down for a code. */
  onError?: (err: unknown) => void;
}

export interface Action {
  busy: Ref<boolean>;
  error: Ref<string>;
  /** The result of `fn`, or undefined when it failed or another run was under way. */
  run<T>(fn: () => Promise<T>, options?: RunOptions): Promise<T | undefined>;
}

export function useAction(): Action {
  const busy = ref(false);
  const error = ref('');
  let gone = false;
  if (getCurrentScope()) onScopeDispose(() => (gone = true));

  async function run<T>(fn: () => Promise<T>, options: RunOptions = {}): Promise<T | undefined> {
    if (busy.value) return undefined;
    busy.value = true;
    error.value = '';
    try {
      return await fn();
    } catch (err) {
      if (options.silent) error.value = errorTextOf(err, options.fallback);
      else if (!gone) feedback.fail('', err, { fallback: options.fallback });
      options.onError?.(err);
      return undefined;
    } finally {
      busy.value = false;
    }
  }

  return { busy, error, run };
}
