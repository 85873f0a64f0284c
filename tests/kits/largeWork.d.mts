export interface LargeWorkRecipe {
  id: string;
  title: string;
  episodes: number;
  shots: number;
  repeat: number;
}
export const LARGE_WORK_RECIPE: LargeWorkRecipe;
export function largeWork(recipe: LargeWorkRecipe): Record<string, unknown> & { id: string; title: string };
export function workFileText(work: unknown): string;
