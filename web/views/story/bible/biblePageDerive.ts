// The story-bible page's derivation: one chapter, the rest of the book as one batch, and deleting a
// chapter's bible.
import { feedback } from '@/composables/useFeedback';
import { h } from 'vue';
import { deleteBibleDoc } from '@/stores/bibles';
import { deriveBible } from './bibleDerive';
import { announceStored, type BibleCore } from './biblePageCore';
import { batchConfirmText, batchEndText, deriveDoneText, docKey, runBatch } from './bibleView';

export function useBibleDerive(core: BibleCore) {
  const {
    bookId,
    chapterNo,
    doc,
    deriving,
    batch,
    life,
    onPage,
    docVersion,
    book,
    currentKey,
    styleDirty,
    pending,
    warn,
    done,
    loadStyleEditor,
  } = core;

  async function derive() {
    if (deriving.value || batch.value?.running) return;
    const id = bookId.value;
    const no = chapterNo.value;
    deriving.value = true;
    try {
      const r = await deriveBible(id, no);
      docVersion.value++;
      if (r.ok && !life.alive) announceStored(docKey(id, no));
      if (!onPage()) return;
      if (!r.ok) {
        warn(r.error, 6000);
        return;
      }
      if (life.alive && docKey(id, no) === currentKey.value) {
        doc.value = r.doc;
        if (!styleDirty.value) loadStyleEditor();
      } else announceStored(docKey(id, no));
      if (r.persisted) done(deriveDoneText(r.elapsedMs));
      else warn('勘定成功，但本地存储写入失败 —— 刷新后可能会丢');
    } finally {
      deriving.value = false;
    }
  }

  async function deriveRest() {
    if (deriving.value || batch.value?.running || !book.value) return;
    const id = bookId.value;
    const title = book.value.title;
    const nos = pending.value;
    if (!nos.length) {
      feedback.toast('info', '这本书每一章都已经勘定过了');
      return;
    }
    if (
      !(await feedback.confirm(
        h('div', { class: 'bible-confirm-text' }, batchConfirmText(title, nos)),
        '一键勘定全部章',
        {
          confirmButtonText: `开始勘定（${nos.length} 章）`,
          cancelButtonText: '算了',
          type: 'warning',
        },
      ))
    )
      return;
    if (!onPage() || batch.value?.running) return;
    const out = await runBatch(nos, (no) => deriveBible(id, no), {
      stopped: () => !onPage(),
      onProgress: (s) => {
        batch.value = s;
        docVersion.value++;
      },
    });
    if (out.stoppedEarly || !onPage()) {
      batch.value = null;
      return;
    }
    if (out.failed.length) warn(batchEndText(title, out.total, out.failed), 8000);
    else done(batchEndText(title, out.total, []));
  }

  async function removeDoc() {
    if (
      !(await feedback.confirm(
        '会删掉这份剧情设定（配好的定妆照 / 场景图仍在素材库里，不会一起删）。书不受影响。',
        '删除剧情设定',
        { confirmButtonText: '删除', cancelButtonText: '算了', type: 'warning' },
      ))
    )
      return;
    deleteBibleDoc(bookId.value, chapterNo.value);
    docVersion.value++;
    doc.value = null;
    loadStyleEditor();
    done('已删除');
  }

  return { derive, deriveRest, removeDoc };
}
