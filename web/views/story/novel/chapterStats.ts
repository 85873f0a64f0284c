// The figures the studio shows of a chapter's text: its words, how long it runs as video, its
// readiness and its typos, counted together in one pass over each text. A chapter's figures are
// kept with the text they were counted from, so a chapter whose text did not change is never
// counted again; the chapter being typed in is counted when the typing pauses, with its automatic
// save (NovelStudio).
import { readinessOf, countWords, type ChapterReadiness } from '@/stores/novels';
import { checkTypos, type TypoReport } from '@/domain/textAnalysis';
import { estimateContentTiming } from '@/domain/contentTiming';

export interface ChapterStats {
  words: number;
  /** The estimated length as video, in seconds. */
  seconds: number;
  readiness: ChapterReadiness;
  typos: TypoReport;
}

/** Counts one text. Frozen: a reactive state holds it as it is, without wrapping it. */
export function countChapter(content: string): ChapterStats {
  const words = countWords(content);
  const typos = checkTypos(content);
  return Object.freeze({
    words,
    seconds: estimateContentTiming(content).seconds,
    readiness: readinessOf(content, words, typos),
    typos,
  });
}

const counted = new WeakMap<object, { content: string; stats: ChapterStats }>();

/** The figures of a chapter's current text, counted only when the text is not the one last counted. */
export function chapterStats(chapter: { content: string }): ChapterStats {
  const content = typeof chapter.content === 'string' ? chapter.content : '';
  const kept = counted.get(chapter);
  if (kept && kept.content === content) return kept.stats;
  const stats = countChapter(content);
  counted.set(chapter, { content, stats });
  return stats;
}
