// A large work as the page's works store saves it (tests/fixtures/home-bd68312/make.mjs saved one
// through the earlier build's page): many episodes of many shots with long texts, made from a
// recipe so that the fixture keeps the recipe and the file's digest, not the file. `largeWork`
// names nothing outside itself (the fixture maker runs it in the page from its source).

/** The recipe of the work the fixture of bd68312 saved (62 MB as that build wrote it). */
export const LARGE_WORK_RECIPE = {
  id: 'work_long-river',
  title: '长河',
  episodes: 42,
  shots: 250,
  repeat: 47,
};

/** The work of `recipe`. */
export function largeWork(recipe) {
  const passage = '江水在暮色里翻涌，渡口的船夫收起了缆绳，';
  const episodes = [];
  for (let e = 1; e <= recipe.episodes; e++) {
    const shots = [];
    for (let s = 1; s <= recipe.shots; s++) {
      const head = `第${e}集第${s}镜：`;
      shots.push({
        id: `${recipe.id}-e${e}-s${s}`,
        shotNo: s,
        shotType: s % 3 === 0 ? '特写' : s % 3 === 1 ? '中景' : '远景',
        cameraMove: s % 2 === 0 ? '推' : '固定',
        duration: 5,
        description: head + passage.repeat(recipe.repeat),
        prompt: head + passage.repeat(recipe.repeat),
        status: 'pending',
      });
    }
    episodes.push({ no: e, title: `第${e}集`, hook: '', twist: '', synopsis: '', shots });
  }
  return {
    id: recipe.id,
    title: recipe.title,
    category: '古风',
    mode: 'drama',
    stage: 'storyboard',
    episodes,
    createdAt: '2026-12-17T01:00:00.000Z',
    updatedAt: '2026-12-17T02:00:00.000Z',
  };
}

/**
 * The text the program writes of a work: two spaces a level, the members of every object in the
 * byte order of their keys, no line end after the last brace (as its saves write it).
 */
export function workFileText(work) {
  const sorted = (v) =>
    Array.isArray(v)
      ? v.map(sorted)
      : v && typeof v === 'object'
        ? Object.fromEntries(
            Object.keys(v)
              .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)))
              .map((k) => [k, sorted(v[k])]),
          )
        : v;
  return JSON.stringify(sorted(work), null, 2);
}
