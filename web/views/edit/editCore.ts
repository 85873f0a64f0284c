// The editor session's shared core: the edit list (which alone holds and changes the document) and
// what follows from it, the openings and the restore point, the toast and the failure line, and the
// life of the page (an answer that comes after the page was left, or after a newer opening, is
// dropped). It holds no state of the page's sections: each section owns what it writes and tells
// the core, by `follow`, what it does with it when the document is opened, edited or stepped.
import { computed } from 'vue';
import { feedback, noticesWith, type FailOptions } from '@/composables/useFeedback';
import { usePresence } from '@/composables/usePresence';
import { ensureArchiveRoot } from '../../archive/archive';
import { isDesktop } from '../../desktop/bridge';
import { DesktopOnlyError, handleDesktopOnlyError } from '../../desktop/desktopOnly';
import { editLength, mainTrack, timelineOrder, type Edl } from '../../domain/edl';
import { TEXTS } from './editPage';
import { createEditList, type EditOperation } from './editList';
import { UNKNOWN_ERROR } from '@/api/errors';

/** What a section does with its own state when the document changes. */
export interface DocumentFollower {
  /** A document (or none) is put on screen as a fresh start: an opening, or the restore. */
  fresh?(): void;
  /** An opening begins: what belonged to the one before goes (before its document is shown). */
  cleared?(): void;
  /** An edit changed the document (not the mark, not a refresh of its media addresses). */
  edited?(doc: Edl): void;
  /** An undo or redo was asked on a document; `moved` when it changed. */
  stepped?(moved: boolean): void;
  /** The edit's mark changed (outside the undo stack). */
  marked?(): void;
}

export function createEditCore() {
  const list = createEditList();
  const edl = list.doc;
  const followers: DocumentFollower[] = [];
  const follow = (f: DocumentFollower) => void followers.push(f);

  /** The page's life: true until the page is left (`leave`, or the component's unmount). */
  const presence = usePresence();
  const life = {
    get alive() {
      return presence.alive();
    },
    leave: presence.leave,
  };

  // The page's toasts stand one by one, and none comes after the page was left.
  const notices = noticesWith(feedback, { grouping: false }, () => life.alive);
  const toast = notices.toast;

  // ---- openings and the restore point ------------------------------------------------------------

  // Counts the openings: an answer for an older one is dropped.
  let openSeq = 0;
  /** What 复原 goes back to: the document as opened, loaded or last saved. */
  let restorePoint: Edl | null = null;

  const openings = {
    /** Starts an opening; the answer tells whether it is still the newest one of an open page. */
    begin(): () => boolean {
      const mine = ++openSeq;
      return () => life.alive && mine === openSeq;
    },
    /** Whether no opening started since this call, and the page is still open. */
    since(): () => boolean {
      const mine = openSeq;
      return () => life.alive && mine === openSeq;
    },
  };

  const restore = {
    point: () => restorePoint,
    keep(doc: Edl) {
      restorePoint = doc;
    },
  };

  // ---- derived ----------------------------------------------------------------------------------

  const track = computed(() => (edl.value ? mainTrack(edl.value) : undefined));
  const clips = computed(() => (track.value ? timelineOrder(track.value.clips) : []));
  const length = computed(() => (edl.value ? editLength(edl.value) : 0));
  const trackId = () => track.value?.id ?? 'v1';

  // ---- the document, followed by the sections ----------------------------------------------------

  /** Puts a document on screen as a fresh start: undo, selection, playhead and results cleared. */
  function showFresh(doc: Edl | null) {
    list.open(doc);
    for (const f of followers) f.fresh?.();
  }

  /** Clears what belonged to the opening before: its name, its hand-off, its diagnosis. */
  function clearForOpen() {
    for (const f of followers) f.cleared?.();
    restorePoint = null;
    showFresh(null);
  }

  /** An edit through the edit list; a refusal is told. True when the document changed. */
  function apply(op: EditOperation): boolean {
    const r = list.apply(op);
    if (r.kind === 'refused') {
      toast(r.level, r.message);
      return false;
    }
    if (r.kind === 'unchanged') return false;
    for (const f of followers) f.edited?.(r.edl);
    return true;
  }

  function afterStep(moved: boolean) {
    for (const f of followers) f.stepped?.(moved && !!edl.value);
  }
  function undo() {
    if (edl.value) afterStep(list.undo());
  }
  function redo() {
    if (edl.value) afterStep(list.redo());
  }

  /** A mark change (no undo); the last export no longer matches. */
  function changedMark(changed: boolean) {
    if (changed) for (const f of followers) f.marked?.();
  }

  // ---- the archive folder, failures ---------------------------------------------------------------

  /** The archive folder projects and renders go to; only on the desktop. */
  async function root(capability: 'editProject' | 'render'): Promise<string> {
    if (!isDesktop()) throw new DesktopOnlyError(capability);
    const cfg = await ensureArchiveRoot();
    if (!cfg.root) throw new Error(TEXTS.noRoot);
    return cfg.root;
  }

  /** Reports a failure of the page's work (what only the desktop program does says so itself). */
  function fail(prefix: string, e: unknown, options: FailOptions = {}) {
    if (handleDesktopOnlyError(e)) return;
    notices.fail(prefix, e, { fallback: UNKNOWN_ERROR, ...options });
  }

  return {
    list,
    edl,
    follow,
    life,
    toast,
    openings,
    restore,
    track,
    clips,
    length,
    trackId,
    showFresh,
    clearForOpen,
    apply,
    undo,
    redo,
    changedMark,
    root,
    fail,
  };
}

export type EditCore = ReturnType<typeof createEditCore>;
