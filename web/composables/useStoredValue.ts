// One value of the page's local storage as a ref: read once, written through `set`, dropped by
// `remove`. Every failure of the storage (none, quota, privacy mode) reads as nothing stored and
// a refused write keeps the value for this page only.
import { ref, type Ref } from 'vue';
import { readLocal, removeLocal, writeLocal } from '@/api/storage';

export interface StoredValue {
  value: Ref<string | null>;
  set(text: string): void;
  remove(): void;
  /** Reads the storage again (another page may have written it). */
  reload(): string | null;
}

export function useStoredValue(key: string): StoredValue {
  const value = ref<string | null>(readLocal(key));
  return {
    value,
    set(text) {
      value.value = text;
      writeLocal(key, text);
    },
    remove() {
      value.value = null;
      removeLocal(key);
    },
    reload() {
      value.value = readLocal(key);
      return value.value;
    },
  };
}
