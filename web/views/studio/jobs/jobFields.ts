// The loose fields of a job as the service answers them, read safely: a finite count, a chapter
// number (0 when none); a trimmed text is `trimmedOf` of web/domain/guards.
export const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
export const chapterOf = (v: unknown) => {
  const n = count(v);
  return n > 0 ? Math.floor(n) : 0;
};
