// The shelves kept in local storage (books, characters, assets, story bibles) read through one
// guard: a stored text that does not parse, or is not the kind of value the shelf keeps, is never
// taken for an empty shelf. It is copied aside under "<key>_unreadable_<UTC date-time>" (once; an
// identical copy is not made again), logged, and the user is told once per page. Until the copy
// exists, writes of that shelf are refused, so nothing replaces the only copy of the user's data.
import { showNotice } from '../api/client';
import { localStore, readLocal } from '../api/storage';
import { isRecord } from '../domain/guards';

const unwritable = new Set<string>();
const told = new Set<string>();

export const UNREADABLE_SUFFIX = '_unreadable_';

function stamp(now: Date): string {
  return now
    .toISOString()
    .replace(/\.\d+Z$/, '')
    .replace(/[-:]/g, '')
    .replace('T', '-');
}

/** The key holding a copy of `text` (an earlier copy when there is one), or null when none could be made. */
function keepAside(key: string, text: string): string | null {
  const store = localStore();
  if (!store) return null;
  const prefix = key + UNREADABLE_SUFFIX;
  try {
    for (let i = 0; i < store.length; i++) {
      const k = store.key(i);
      if (k && k.startsWith(prefix) && store.getItem(k) === text) return k;
    }
    const base = prefix + stamp(new Date());
    let aside = base;
    for (let n = 2; store.getItem(aside) !== null; n++) aside = `${base}-${n}`;
    store.setItem(aside, text);
    return aside;
  } catch {
    return null;
  }
}

/**
 * The stored value of the shelf `key` when it parses and `fits`; null when nothing is stored or
 * the stored text cannot be read (then kept aside as above). `label` names the shelf to the user.
 */
export function readShelfValue<T>(key: string, label: string, fits: (v: unknown) => v is T): T | null {
  const text = readLocal(key);
  if (text === null) return null;
  let value: unknown;
  let parsed = true;
  try {
    value = JSON.parse(text);
  } catch {
    parsed = false;
  }
  if (parsed && fits(value)) return value;
  const aside = keepAside(key, text);
  if (aside) unwritable.delete(key);
  else unwritable.add(key);
  if (!told.has(key)) {
    told.add(key);
    console.error(
      `[shelf] ${key} 的内容读不出来（${text.length} 个字符）` +
        (aside ? `，已另存为 ${aside}` : '，另存备份失败，暂不写入'),
    );
    showNotice(
      'warning',
      aside
        ? `本地${label}数据读不出来，已另存一份备份（${aside}），原来的内容不会丢；现在显示的是空的${label}`
        : `本地${label}数据读不出来，也没能另存备份；为免覆盖原来的内容，${label}暂不保存`,
    );
  }
  return null;
}

/** Throws when the shelf holds text that could not be kept aside (a write would replace it). */
export function assertShelfWritable<T>(key: string, label: string, fits: (v: unknown) => v is T): void {
  readShelfValue(key, label, fits);
  if (unwritable.has(key)) throw new Error(`本地${label}数据读不出来且没能另存备份，为免覆盖，暂不保存`);
}

export const isArrayValue = (v: unknown): v is unknown[] => Array.isArray(v);
export const isObjectValue = isRecord;
