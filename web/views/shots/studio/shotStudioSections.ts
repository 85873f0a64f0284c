// The shot studio's sections made together around one core: the selection on the bar, the cast,
// the board and the banner, each the one writer of its own state. What one changes in another's
// state is a call of the owner: a model change fits the board, and the cast reads the board's book
// and shots; those calls reach sections made after them, once all are made.
import { useShotStudioBanner } from './shotStudioBanner';
import { useShotStudioBoard } from './shotStudioBoard';
import { useShotStudioCast } from './shotStudioCast';
import type { ShotStudioCore } from './shotStudioCore';
import { useShotStudioOptions } from './shotStudioOptions';

export function useShotStudioSections(core: ShotStudioCore) {
  const selection = useShotStudioOptions(core, { modelChanged: (m) => board.fitToModel(m) });
  const cast = useShotStudioCast(core, {
    bookTitle: () => board.info.value?.bookTitle ?? '',
    shots: () => board.shots.value,
  });
  const board = useShotStudioBoard(core, selection, cast);
  const banner = useShotStudioBanner(core, board);
  return { selection, cast, board, banner };
}
