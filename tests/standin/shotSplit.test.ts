// The AI split of a chapter into shots, through the real client against the stand-in's scripted
// language model: parts asked in parallel, lenient reading of each reply, the fallback per part,
// and every quotation of the chapter reaching exactly one line that is sent.

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installMemoryStorage } from './memoryStorage';
import { useStandin } from './fixture';
import { setCustomApiBase } from '../../web/api/base';
import { applyApiBase } from '../../web/api/client';
import { forgetServerTrust } from '../../web/api/signing';
import { extractQuotes, stripQuotesAndPunctuation } from '../../web/domain/textAnalysis';
import type { Bible } from '../../web/domain/bible';
import { buildShotSpec, type BoardShot } from '../../web/views/shots/board/boardShot';
import { adoptServerRules, builtinRulesPack } from '../../web/views/shots/board/shotRules';
import {
  cutTextIntoParts,
  splitChapterIntoShots,
  splitSecondsByWeight,
} from '../../web/views/shots/split/shotSplit';
import { estimateShotSeconds } from '../../web/domain/contentTiming';
import { controlHeaders } from './control';

const { standin, control } = useStandin();

// Three scenes of one chapter, 20 quotations; each scene opens with a sentence that marks its part.
const SCENE1 =
  '雨夜，林默走进老街。巷口的灯笼被风吹得直晃。老周守在茶馆门口，看见他便喊：「这么大的雨，你怎么来了？」' +
  '林默收起伞，答道：「我叫林默，是来找阿青的。」老周一愣，问：「你找她做什么？」林默说：「她欠我一个解释。」' +
  '老周摇头道：「她早就不在这儿了。」林默盯着他说：「你在撒谎。」老周叹了口气，说：「进来说吧。」';
const SCENE2 =
  '茶馆里灯火昏黄。阿青从楼梯上走下来，手里端着一盏茶。「你终于来了。」阿青说。林默站起身问：「三年了，你去了哪里？」' +
  '阿青把茶放下，说：「有些事，我不能说。」林默握紧拳头道：「那我就一直等。」阿青转过身去，说：「等不到的。」' +
  '老周在一旁插话说：「你们俩别吵了。」阿青低声说：「老周，你先出去。」';
const SCENE3 =
  '天快亮时，雨停了。林默走到窗前，看着空荡荡的街，心里反复想着这三年。「我明天还会来。」他说。阿青在身后轻声问：「你不怕吗？」' +
  '林默回头说：「怕什么？」阿青笑了，说：「怕我又走了。」林默也笑了，说：「那我就去找你。」' +
  '老周推门进来，喊道：「天亮了，该开门做生意了。」';
const CHAPTER = [SCENE1, SCENE2, SCENE3].join('\n\n');
const MARK = ['雨夜，林默走进老街', '茶馆里灯火昏黄', '天快亮时，雨停了'];

const BIBLE: Bible = {
  characters: ['林默', '老周', '阿青'].map((name) => ({ name, role: 'lead', style: `${name}的样子` })),
  scenes: [{ name: '茶馆', desc: '老街上的茶馆', usedIn: [] }],
  style: { look: '冷色雨夜', palette: '青灰', suffix: '电影感，冷色调' },
};

const shot = (prompt: string, extra: Record<string, unknown> = {}) => ({
  prompt,
  shotType: '中景',
  cameraMove: '固定',
  ...extra,
});
const says = (who: string, text: string) => ({ who, text });

/** Scene 1 as the model answers it: one line dropped, one written twice, a self-introduction under the wrong name. */
const REPLY1 = [
  shot('雨夜的老街巷口，灯笼在风里直晃，老周守在茶馆门口', {
    lines: [says('老周', '这么大的雨，你怎么来了？')],
  }),
  shot('林默在茶馆门口收起伞', { lines: [says('老周', '我叫林默，是来找阿青的。')] }),
  shot('老周愣在门口', { lines: [says('老周', '你找她做什么？')] }),
  shot('老周摇头', { lines: [says('老周', '她早就不在这儿了。')] }),
  shot('林默盯着老周', { lines: [says('林默', '你在撒谎。')] }),
  shot('林默盯着老周不放', { lines: [says('林默', '你在撒谎')] }),
  shot('老周叹了口气，侧身让开门', { lines: [says('老周', '进来说吧。')] }),
];
/** Scene 2: one shot gives 阿青 two lines; one shot reports seconds. */
const REPLY2 = [
  shot('阿青端着茶从楼梯上走下来', { lines: [says('阿青', '你终于来了。')], 秒数: '8' }),
  shot('林默站起身', { lines: [says('林默', '三年了，你去了哪里？')] }),
  shot('阿青把茶放下', { lines: [says('阿青', '有些事，我不能说。')] }),
  shot('林默握紧拳头', { lines: [says('林默', '那我就一直等。')] }),
  shot('阿青转过身去，老周在一旁', {
    lines: [says('阿青', '等不到的。'), says('老周', '你们俩别吵了。'), says('阿青', '老周，你先出去。')],
  }),
];
/** Scene 3, cut off inside its last shot (the last quotation with it). */
const REPLY3_ITEMS = [
  shot('林默站在窗前看着空街', { lines: [says('林默', '我明天还会来。')] }),
  shot('阿青在林默身后', { lines: [says('阿青', '你不怕吗？'), says('林默', '怕什么？')] }),
  shot('阿青笑了', { lines: [says('阿青', '怕我又走了。'), says('林默', '那我就去找你。')] }),
];
const REPLY3_CUT =
  JSON.stringify(REPLY3_ITEMS).slice(0, -1) + ',{"prompt":"老周推门进来","lines":[{"who":"老周","text":"天亮';

const fenced = (v: unknown) => '```json\n' + JSON.stringify(v, null, 2) + '\n```';
const inProse = (v: unknown) => `好的，分镜如下：\n${JSON.stringify(v)}\n以上，请查收。`;

async function script(rules: unknown[]) {
  const res = await fetch(`${standin.url}/api/v1/standin/llm/script`, {
    method: 'POST',
    headers: controlHeaders(standin.controlSecret),
    body: JSON.stringify(rules),
  });
  expect(((await res.json()) as { code: number }).code).toBe(0);
}

interface ChatBody {
  messages: Array<{ role: string; content: string }>;
  temperature: number;
  maxTokens: number;
  thinking?: string;
}

async function chatCalls(): Promise<Array<{ at: number; body: ChatBody }>> {
  return (await control.log())
    .filter((e) => e.path === '/api/v1/llm/chat')
    .map((e) => ({ at: e.at, body: JSON.parse(e.body) as ChatBody }));
}

/** How many times each quotation of the chapter is said by the lines that are sent. */
function timesSaid(shots: BoardShot[]): number[] {
  const sent = shots
    .flatMap((s) => buildShotSpec(s, 512, BIBLE).lines ?? [])
    .map((l) => stripQuotesAndPunctuation(l.text));
  return extractQuotes(CHAPTER).map((q) => {
    const said = stripQuotesAndPunctuation(q.text);
    return sent.reduce((n, line) => n + line.split(said).length - 1, 0);
  });
}

const split = (over: Record<string, unknown> = {}) =>
  splitChapterIntoShots({ text: CHAPTER, maxShots: 60, targetShots: 60, maxLen: 512, bible: BIBLE, ...over });

beforeEach(async () => {
  installMemoryStorage();
  setCustomApiBase(standin.url);
  applyApiBase();
  forgetServerTrust();
  standin.reset();
  await fetch(`${standin.url}/api/v1/standin/llm/reset`, {
    method: 'POST',
    headers: controlHeaders(standin.controlSecret),
  });
});

describe('the chapter fixture', () => {
  it('has 20 quotations and cuts into its three scenes', () => {
    expect(extractQuotes(CHAPTER)).toHaveLength(20);
    expect(cutTextIntoParts(CHAPTER, 3)).toEqual([SCENE1, SCENE2, SCENE3]);
  });
});

describe('splitting a chapter against the stand-in', () => {
  it('asks three parts at once, each with its own token limit, temperature 0.7 and thinking disabled', async () => {
    await script([
      { match: MARK[0], content: fenced(REPLY1), delayMs: 1000 },
      { match: MARK[1], content: inProse(REPLY2), delayMs: 1000 },
      { match: MARK[2], content: REPLY3_CUT, delayMs: 1000 },
    ]);
    const r = await split();
    const calls = await chatCalls();
    expect(calls).toHaveLength(3);
    // All three were asked before the first answer came (each answer waits a second).
    expect(Math.max(...calls.map((c) => c.at)) - Math.min(...calls.map((c) => c.at))).toBeLessThan(1000);
    for (const { body } of calls) {
      const user = body.messages.find((m) => m.role === 'user')!.content;
      const m = Number(/最多 (\d+) 个/.exec(user)![1]);
      expect(body.maxTokens).toBe(Math.min(4000, Math.max(1800, 300 + 160 * m)));
      expect([body.temperature, body.thinking]).toEqual([0.7, 'disabled']);
      expect(body.messages[0].role).toBe('system');
      expect(user).toContain('【本剧设定');
      expect(user).toContain('画面调性：冷色雨夜，青灰');
    }
    const ms = calls.map((c) => Number(/最多 (\d+) 个/.exec(c.body.messages[1].content)![1])).sort();
    expect(ms.reduce((a, b) => a + b, 0)).toBe(60);
    expect(new Set(calls.map((c) => c.body.maxTokens)).size).toBeGreaterThan(1);

    expect([r.fromAi, r.why]).toEqual([true, '']);
    expect(r.conservation).toMatchObject({ quotedCount: 20, carriedCount: 20, missing: [], ok: true });
  });

  it('every quotation is said exactly once, though the model dropped, repeated and misattributed lines', async () => {
    await script([
      { match: MARK[0], content: fenced(REPLY1) },
      { match: MARK[1], content: inProse(REPLY2) },
      { match: MARK[2], content: REPLY3_CUT },
    ]);
    const { shots } = await split();
    expect(timesSaid(shots)).toEqual(Array(20).fill(1));
    const lines = shots.flatMap((s) => s.lines ?? []);
    expect(lines.find((l) => l.text.startsWith('我叫林默'))?.who).toBe('林默');
    // 阿青's two lines of one shot are both sent (joined), not the second in place of the first.
    const both = shots.find((s) => s.prompt === '阿青转过身去，老周在一旁')!;
    expect(buildShotSpec(both, 512, BIBLE).lines).toEqual([
      { who: '阿青', text: '等不到的。老周，你先出去。' },
      { who: '老周', text: '你们俩别吵了。' },
    ]);
    // The shot cut off with the reply is not made up; its quotation went to a shot of the scene.
    expect(shots.some((s) => s.prompt === '老周推门进来')).toBe(false);
    expect(lines.some((l) => l.text.includes('天亮了'))).toBe(true);
  });

  it('seconds: content estimates, the model\'s "秒数" ignored, or shared out to packTo', async () => {
    await script([
      { match: MARK[0], content: fenced(REPLY1) },
      { match: MARK[1], content: inProse(REPLY2) },
      { match: MARK[2], content: REPLY3_CUT },
    ]);
    const kept = await split();
    for (const s of kept.shots) {
      expect(s.duration).toBe(estimateShotSeconds(s));
      expect(s).not.toHaveProperty('seconds');
    }
    const first = kept.shots.find((s) => s.prompt === '阿青端着茶从楼梯上走下来')!;
    expect(first.duration).toBe(estimateShotSeconds(first));
    expect(first.duration).not.toBe(8);

    const packed = await split({ packTo: 97 });
    expect(packed.shots.reduce((sum, s) => sum + s.duration, 0)).toBe(97);
    expect(packed.shots.map((s) => s.duration)).toEqual(
      splitSecondsByWeight(
        packed.shots.map((s) => estimateShotSeconds(s)),
        97,
      ),
    );
  });

  it('an object, prose and a service error each fall back to sentences, with the why of each part', async () => {
    await script([
      { match: MARK[0], content: '{"prompt":"只给了一个对象"}' },
      { match: MARK[1], content: '这一段我觉得可以拆成五个镜头，先是阿青下楼，然后……' },
      { match: MARK[2], code: 5001, message: '模型繁忙，请稍后再试' },
    ]);
    const r = await split();
    expect(r.fromAi).toBe(false);
    expect(r.why).toBe(
      [
        '第 1/3 段：AI 回复里没有可解析的 JSON 数组（回复开头：{"prompt":"只给了一个对象"}）',
        '第 2/3 段：AI 回复里没有可解析的 JSON 数组（回复开头：这一段我觉得可以拆成五个镜头，先是阿青下楼，然后……）',
        '第 3/3 段：模型繁忙，请稍后再试',
      ].join('；'),
    );
    // Sentence groups, one shot each (none folded into another): every word of the chapter is kept.
    expect(r.shots.map((s) => s.prompt).join('')).toBe(CHAPTER.replace(/\n+/g, ''));
    expect(r.conservation).toMatchObject({ addedShots: 0, mergedShots: 0 });
    expect(timesSaid(r.shots)).toEqual(Array(20).fill(1));
    expect(r.conservation.ok).toBe(true);
  });

  it('a dropped connection on one part keeps the others, and the why names that part', async () => {
    await script([
      { match: MARK[0], content: fenced(REPLY1) },
      { match: MARK[1], drop: true },
      { match: MARK[2], content: REPLY3_CUT },
    ]);
    const r = await split();
    expect(r.fromAi).toBe(false);
    expect(r.why).toBe('第 2/3 段：无法连接到云端');
    expect(r.shots.some((s) => s.prompt === '老周叹了口气，侧身让开门')).toBe(true);
    expect(r.shots.some((s) => s.prompt === '阿青在林默身后')).toBe(true);
    expect(r.shots.some((s) => s.prompt.startsWith('茶馆里灯火昏黄'))).toBe(true);
    expect(timesSaid(r.shots)).toEqual(Array(20).fill(1));
  });

  it('a one-part fallback stays one shot per sentence group; bare descriptions stay one shot each', async () => {
    await script([{ match: MARK[0], content: '抱歉，我没法拆。' }]);
    const prose = await splitChapterIntoShots({ text: SCENE1, maxShots: 6, targetShots: 6, bible: BIBLE });
    expect(prose.why).toBe('AI 回复里没有可解析的 JSON 数组（回复开头：抱歉，我没法拆。）');
    // Three sentences (the sentence ends inside quotations do not count), three shots.
    expect(prose.shots.map((s) => s.prompt)).toEqual([
      '雨夜，林默走进老街。',
      '巷口的灯笼被风吹得直晃。',
      SCENE1.slice(SCENE1.indexOf('老周守在')),
    ]);
    expect(prose.shots[2].lines?.map((l) => l.who).sort()).toEqual(['林默', '老周']);
    expect(prose.conservation).toMatchObject({ ok: true, addedShots: 0, mergedShots: 0 });

    await script([{ match: MARK[0], content: JSON.stringify(['雨夜老街', '茶馆门口', '老周让开门']) }]);
    const bare = await splitChapterIntoShots({ text: SCENE1, maxShots: 6, targetShots: 6, bible: BIBLE });
    expect(bare.fromAi).toBe(true);
    expect(bare.shots.slice(0, 3).map((s) => s.prompt)).toEqual(['雨夜老街', '茶馆门口', '老周让开门']);
    expect(bare.conservation.mergedShots).toBe(0);
    const said = bare.shots.flatMap((s) => s.lines ?? []).map((l) => l.text);
    for (const q of extractQuotes(SCENE1)) expect(said.some((t) => t.includes(q.text))).toBe(true);
  });

  it('the sent prompt with the style line stays within the limit', async () => {
    await script([
      { match: MARK[0], content: fenced(REPLY1) },
      { match: MARK[1], content: inProse(REPLY2) },
      { match: MARK[2], content: REPLY3_CUT },
    ]);
    const { shots } = await split({ maxLen: 60 });
    for (const s of shots) {
      const spec = buildShotSpec(s, 60, BIBLE);
      expect(spec.prompt.length).toBeLessThanOrEqual(60);
      expect(spec.prompt.endsWith('，电影感，冷色调')).toBe(true);
    }
  });

  it('refuses a blank chapter before asking anything', async () => {
    await expect(splitChapterIntoShots({ text: ' \n\t ', maxShots: 10 })).rejects.toThrow('没有可拆分的内容');
    expect(await chatCalls()).toEqual([]);
  });

  // Last: the adopted pack stays in force for the rest of this file.
  it('with a service pack adopted, the instructions list its words', async () => {
    const pack = structuredClone(builtinRulesPack) as unknown as {
      version: string;
      terms: { cameraMove: string[]; angle: string[] };
    };
    pack.version = '2026.12';
    pack.terms.cameraMove = ['甩镜', '摇臂'];
    pack.terms.angle = ['顶拍', '平视'];
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    expect(adoptServerRules(pack)).toEqual({ ok: true });
    expect(info).toHaveBeenCalledWith('[shotRules] 已采用云端规则 v2026.12（8 维）');
    info.mockRestore();
    await script([{ match: MARK[0], content: fenced(REPLY1) }]);
    await splitChapterIntoShots({ text: SCENE1, maxShots: 8, targetShots: 8, bible: BIBLE });
    const [{ body }] = await chatCalls();
    const system = body.messages[0].content;
    expect(system).toContain('cameraMove 运镜：甩镜 / 摇臂（镜头不动就填 甩镜）');
    expect(system).toContain('angle 机位角度：顶拍 / 平视（默认 平视）');
    expect(system).toContain('"cameraMove":"甩镜"');
    expect(system).not.toContain('推近');
  });
});
