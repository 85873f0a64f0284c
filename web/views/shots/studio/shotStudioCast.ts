// The shot studio's cast: the subjects picked for the book (the bible's library choices when it
// has them; picks for another book do not carry over), the book's characters in the library, and
// the shots that name someone who has no picture yet. It alone writes the picks.
import { computed, ref } from 'vue';
import { readOnlyRef } from '@/composables/useSection';
import { findMentionedNames } from '@/domain/castFrame';
import type { BoardShot } from '../board/boardShot';
import { boardCastGaps, castListFor, castMissingMap, type Subject } from '../render/castGate';
import { subjectsForBookChange, type LoadedChapter } from './shotStudio';
import type { ShotStudioCore } from './shotStudioCore';

export interface CastNeeds {
  /** The title of the book open. */
  bookTitle(): string;
  /** The board's shots. */
  shots(): readonly BoardShot[];
}

export function useShotStudioCast(core: ShotStudioCore, needs: CastNeeds) {
  const { library } = core;
  const subjects = ref<Subject[]>([]);

  const cast = computed(() => castListFor(library.characters, needs.bookTitle()));
  const castMissing = computed(() =>
    castMissingMap(boardCastGaps(needs.shots(), cast.value, findMentionedNames)),
  );

  /** A chapter was loaded: its bible's picks, or the ones before (none after another book). */
  function chapterLoaded(loaded: LoadedChapter, bookChanged: boolean) {
    subjects.value = subjectsForBookChange(subjects.value, loaded, bookChanged);
  }

  return { subjects: readOnlyRef(subjects), cast, castMissing, chapterLoaded };
}

export type ShotStudioCast = ReturnType<typeof useShotStudioCast>;
