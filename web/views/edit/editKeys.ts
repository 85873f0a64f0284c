// The editor's keys and pointer: undo/redo, play/pause and delete from the keyboard (not while the
// user types or a dialog is up), and the drag that follows the pointer anywhere on the window.

export interface EditKeyActions {
  undo: () => void;
  redo: () => void;
  togglePlay: () => void;
  removeSelected: () => void;
  pointerMove: (clientX: number) => void;
  pointerUp: () => void;
}

function isTyping(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName) || el.isContentEditable;
}

/** A dialog or message box is up (one that is fading out no longer counts). */
function dialogOpen(): boolean {
  const layers = document.querySelectorAll<HTMLElement>('.el-overlay, .modal-mask, [data-edit-dialog]');
  for (const el of layers) {
    if (/-leave-/.test(el.className)) continue;
    if (getComputedStyle(el).display === 'none') continue;
    return true;
  }
  return false;
}

/** The window listeners of the editor: `listen` adds them, the answer removes them. */
export function editKeys(actions: EditKeyActions) {
  function onKey(e: KeyboardEvent) {
    if (isTyping(e.target) || dialogOpen()) return;
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (mod && key === 'z') {
      e.preventDefault();
      if (e.shiftKey) actions.redo();
      else actions.undo();
    } else if (mod && key === 'y') {
      e.preventDefault();
      actions.redo();
    } else if (e.key === ' ' || e.code === 'Space') {
      e.preventDefault();
      actions.togglePlay();
    } else if (e.key === 'Delete') {
      e.preventDefault();
      actions.removeSelected();
    }
  }

  const onMove = (e: PointerEvent) => actions.pointerMove(e.clientX);
  const onUp = () => actions.pointerUp();

  return {
    listen() {
      window.addEventListener('pointermove', onMove);
      window.addEventListener('pointerup', onUp);
      window.addEventListener('keydown', onKey);
    },
    stop() {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
      window.removeEventListener('keydown', onKey);
    },
  };
}
