// The service's example answers to the client's model calls: each kind of call is known by its
// instructions, and answered in the shape its reader expects, built from the text it was sent
// (characters from the chapter's speakers and names, scenes from its places, shots from its
// sentences). Everything here is deterministic and marked 「示例」 where the answer is the
// service's own invention; answers that must keep the user's words (polish, punctuation, dictation
// clean-up) give the user's text back with its punctuation made full-width and nothing added.
import { extractQuotes, splitSentences } from '@quorix/shared/sentences';

export interface ChatMessage {
  role: string;
  content: string;
}

export type ReplyKind =
  'bible' | 'look' | 'split' | 'continue' | 'normalize' | 'polish' | 'ideas' | 'cleanup' | 'persona';

/** Phrases of each kind's instructions (the system message, or the user message's request). */
const KIND_MARKS: readonly (readonly [ReplyKind, 'system' | 'user', string])[] = [
  ['bible', 'system', '设定集'],
  ['look', 'system', '影视造型指导'],
  ['split', 'system', '短剧分镜师'],
  ['normalize', 'system', '中文文本校订员'],
  ['cleanup', 'system', '语音识别文本的清洗助手'],
  ['persona', 'system', '短剧选角导演'],
  ['continue', 'user', '请顺着前文自然续写'],
  ['polish', 'user', '请润色以下章节正文'],
  ['ideas', 'user', '卡文了'],
];

export function replyKind(messages: readonly ChatMessage[]): ReplyKind | null {
  const system = messages.filter((m) => m.role === 'system').map((m) => m.content);
  const user = messages.filter((m) => m.role === 'user').map((m) => m.content);
  for (const [kind, role, mark] of KIND_MARKS)
    if ((role === 'system' ? system : user).some((t) => t.includes(mark))) return kind;
  return null;
}

// ---- reading the text ----------------------------------------------------------------------

const CJK = /[\u3400-\u9fff]/;
const SURNAMES = new Set([
  ...'赵钱孙李周吴郑王冯陈褚卫蒋沈韩杨朱秦许何吕施张孔曹严华金魏陶姜谢邹喻柏窦章苏潘葛范彭鲁韦马苗方俞任袁柳鲍史唐薛雷贺倪汤殷罗毕郝邬安常乐于傅齐康伍余顾孟黄穆萧尹姚邵汪祁毛狄米贝明戴宋庞熊纪舒屈项祝董梁杜阮蓝闵席季贾江童颜郭梅盛林钟徐邱骆高夏蔡田樊胡凌霍虞万柯卢莫房解应丁邓洪包左石崔龚程邢裴陆荣翁荀甄曲封储靳段焦谷侯全班秋仲宫宁仇栾甘厉戎祖武符刘景詹龙叶幸司黎白蒲邰从鄂索咸赖卓蔺屠蒙池乔阴胥能苍闻党翟谭贡劳姬申冉雍桑桂牛寿通边燕冀浦尚农温庄晏柴瞿阎慕连习艾鱼容向古易廖庾终暨居衡步都耿满弘匡国文寇广禄东欧殳沃利蔚越夔隆师巩聂晁勾敖融冷辛阚那简饶空曾沙养鞠须丰巢关相查荆红游竺权盖益桓公岳帅楚晋闫',
]);
const NAME_PREFIXES = new Set([...'老小阿']);
/** Characters that do not end a name: particles, pronouns and the commonest verbs. */
const NOT_IN_NAME = new Set([
  ...'的了着过是在和与跟把被向往从说道问答喊叫笑看望走来去到也都就又还才却很不没一这那他她它们我你',
]);
const CLAUSE_START = /[\s，。！？；：、「」『』“”‘’（）()…—,.!?;:]/;
const SPEECH_VERBS = ['说', '道', '问', '答', '喊', '叫', '笑'];
const PLACE_ENDS = new Set([...'巷街路门宅院楼店馆殿府村镇城山河桥寺庙宫房屋厅室园湖岸港站场校堂台亭阁岛']);
/** What may follow a place word: 茶馆里, 巷口 (楼梯 is no place). */
const AFTER_PLACE = new Set([...'里外前后口上下中边内旁']);
const PLACE_STOPS = new Set([...'的了着在到进出回向从往和与是那这个，。！？；：、「」『』“”（）—…\n ']);

/** The novel text of a bible call: the part between the source heading and the request. */
function between(text: string, startMark: RegExp, endMark: string): string {
  const m = startMark.exec(text);
  let s = m ? text.slice(m.index + m[0].length) : text;
  const end = s.indexOf(endMark);
  if (end >= 0) s = s.slice(0, end);
  return s.trim();
}

function countOf(text: string, part: string): number {
  let n = 0;
  for (let at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + part.length)) n++;
  return n;
}

/** The characters that follow each occurrence of `part`. */
function followers(text: string, part: string): Set<string> {
  const out = new Set<string>();
  for (let at = text.indexOf(part); at >= 0; at = text.indexOf(part, at + 1)) {
    const next = text[at + part.length];
    if (next !== undefined) out.add(next);
  }
  return out;
}

/**
 * The speaker of a quotation led in by a speech verb: the first name opening a clause of the
 * sentence before it ("老周守在门口，看见他便喊：「…」" is 老周's).
 */
function speakersOf(text: string): string[] {
  const out: string[] = [];
  for (const q of extractQuotes(text)) {
    const lead = text.slice(Math.max(0, q.outerStart - 60), q.outerStart).replace(/[：:，,\s]+$/, '');
    const sentence = lead.split(/[。！？」』”\n]/).pop() ?? '';
    if (!SPEECH_VERBS.some((v) => sentence.endsWith(v) || sentence.slice(-4).includes(v))) continue;
    const name = sentence
      .split(CLAUSE_START)
      .map(nameAtStart)
      .find((n) => n);
    if (name) out.push(name);
  }
  return out;
}

/** A name opening a clause: a surname or 老/小/阿 and one or two more characters. */
function nameAtStart(clause: string): string {
  const chars = [...clause];
  if (chars.length < 2 || !(SURNAMES.has(chars[0]!) || NAME_PREFIXES.has(chars[0]!))) return '';
  if (!CJK.test(chars[1]!) || NOT_IN_NAME.has(chars[1]!)) return '';
  return chars[0]! + chars[1]!;
}

/**
 * The people of a text, most mentioned first: speakers, and names that open a clause and are
 * named at least twice. A two-character name always followed by the same character that itself goes on in more
 * than one way is taken as three characters long (陈雨 → 陈雨桐).
 */
export function namesIn(text: string): string[] {
  const counts = new Map<string, number>();
  const clauses = text.split(CLAUSE_START);
  for (const c of clauses) {
    const n = nameAtStart(c);
    if (n) counts.set(n, (counts.get(n) ?? 0) + 1);
  }
  const speakers = speakersOf(text);
  for (const s of speakers) counts.set(s, (counts.get(s) ?? 0) + 2);
  const names: string[] = [];
  for (const [two, n] of counts) {
    if (n < 2 && countOf(text, two) < 2) continue;
    let name = two;
    const next = followers(text, two);
    if (next.size === 1) {
      const third = [...next][0]!;
      const three = two + third;
      if (CJK.test(third) && !NOT_IN_NAME.has(third) && followers(text, three).size > 1) name = three;
    }
    if (!names.includes(name)) names.push(name);
  }
  return names.sort((a, b) => countOf(text, b) - countOf(text, a) || text.indexOf(a) - text.indexOf(b));
}

/** Places of a text: short words ending in a place character (巷, 街, 门, 宅 …), most mentioned first. */
export function placesIn(text: string): string[] {
  const counts = new Map<string, number>();
  const chars = [...text];
  chars.forEach((ch, i) => {
    const next = chars[i + 1];
    if (!PLACE_ENDS.has(ch)) return;
    if (next !== undefined && CJK.test(next) && !PLACE_STOPS.has(next) && !PLACE_ENDS.has(next))
      if (!AFTER_PLACE.has(next)) return;
    let from = i;
    const takes = (ch: string) => CJK.test(ch) && !PLACE_STOPS.has(ch) && !PLACE_ENDS.has(ch);
    while (from > 0 && i - from < 3 && takes(chars[from - 1]!)) from--;
    if (from === i) return;
    const word = chars.slice(from, i + 1).join('');
    counts.set(word, (counts.get(word) ?? 0) + 1);
  });
  return [...counts.keys()].sort(
    (a, b) => counts.get(b)! - counts.get(a)! || text.indexOf(a) - text.indexOf(b),
  );
}

function genderOf(text: string, name: string): 'male' | 'female' | 'other' {
  let her = 0;
  let him = 0;
  for (let at = text.indexOf(name); at >= 0; at = text.indexOf(name, at + 1)) {
    const near = text.slice(at + name.length, at + name.length + 30);
    her += countOf(near, '她');
    him += countOf(near, '他');
  }
  if (/[娘姐妹婉婷雪萍芳娟燕莉]/.test(name)) her += 2;
  return her > him ? 'female' : him > her ? 'male' : 'other';
}

// Looks by a character's place in the list, so that no two characters of a chapter share one.
const FACES = ['瓜子脸', '方脸', '鹅蛋脸', '圆脸', '长脸', '国字脸'];
const EYES = ['细长的丹凤眼', '圆而亮的杏眼', '深陷的双眼', '微微下垂的眼角', '浓眉大眼', '单眼皮'];
const NOSES = ['鼻梁高挺', '鼻头圆润', '薄唇紧抿', '嘴角上扬', '鹰钩鼻', '厚嘴唇'];
const HAIR = ['黑色短发', '齐肩长发', '花白的寸头', '高马尾', '微卷的中长发', '束起的发髻'];
const BUILD = ['身形瘦高', '个子不高但结实', '身材匀称', '肩宽背厚', '清瘦单薄', '微胖'];
const AGES = ['二十出头', '三十岁上下', '五十多岁', '十七八岁', '四十岁左右', '二十七八岁'];
const SKIN = ['肤色白皙', '皮肤黝黑', '小麦色皮肤', '肤色偏黄', '面色红润', '脸上有几粒雀斑'];

function lookOf(i: number, name: string): string {
  const at = (list: readonly string[]) => list[i % list.length]!;
  return `示例造型：${name}，${at(AGES)}，${at(FACES)}，${at(EYES)}，${at(NOSES)}，${at(SKIN)}，${at(HAIR)}，${at(BUILD)}`;
}

function chapterLabels(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/^第(\d+)章/gm)) if (!out.includes(`第${m[1]}章`)) out.push(`第${m[1]}章`);
  return out;
}

// ---- the answers --------------------------------------------------------------------------

function bibleReply(user: string): string {
  const text = between(user, /【小说正文[^】]*】\n/, '\n\n请输出设定集');
  const body = text.replace(/^第\d+章[^\n]*\n/gm, '');
  const names = namesIn(body).slice(0, 6);
  const characters = (names.length ? names : ['主角']).map((name, i) => ({
    name,
    role: i === 0 ? 'lead' : 'support',
    gender: names.length ? genderOf(body, name) : 'other',
    style: lookOf(i, name),
  }));
  const labels = chapterLabels(text);
  const places = placesIn(body).slice(0, 5);
  const titles = [...text.matchAll(/^第\d+章[ \t\u3000]*([^\n]{1,12})$/gm)].map((m) => m[1]!.trim());
  const sceneNames = places.length ? places : titles.slice(0, 1).length ? titles.slice(0, 1) : ['主场景'];
  const scenes = sceneNames.map((name) => {
    const where = body.indexOf(name);
    const seen = where >= 0 ? body.slice(Math.max(0, where - 10), where + name.length + 10) : '';
    return {
      name,
      desc: `示例场景：${name}，${seen.replace(/\s+/g, '') || '按原文的环境布置'}`,
      usedIn: labels,
    };
  });
  return JSON.stringify({
    characters,
    scenes,
    style: {
      genre: '',
      era: '',
      look: '示例画面：写实电影质感，自然光',
      palette: '示例色调：低饱和冷暖对比',
      suffix: '示例风格，电影感，细节清晰',
    },
  });
}

function lookReply(user: string): string {
  const name = /【角色名】([^\n]+)/.exec(user)?.[1]?.trim() || '角色';
  const others = (user.match(/^· /gm) ?? []).length;
  return lookOf(others + 1, name);
}

/** The words the split's instructions list for one field ("shotType 景别：全景 / 中景 / 近景"). */
function listedWords(system: string, field: string): string[] {
  const line = system.split('\n').find((l) => l.startsWith(`${field} `));
  const list = line?.split('：')[1]?.split('（')[0];
  return list
    ? list
        .split(' / ')
        .map((w) => w.trim())
        .filter((w) => w)
    : [];
}

function splitReply(system: string, user: string): string {
  const text = between(user, /叙事文本：\n/, '\n\n请按剧情节拍');
  const target = Number(/大约 (\d+) 个/.exec(user)?.[1] ?? 0) || 6;
  const most = Number(/最多 (\d+) 个/.exec(user)?.[1] ?? 0) || target;
  const cast = [...user.matchAll(/^· ([^：\n]+)：/gm)].map((m) => m[1]!.trim());
  const knownPlaces = new Set<string>();
  const block = user.split('\n');
  const placeAt = block.findIndex((l) => l.startsWith('地点（'));
  if (placeAt >= 0)
    for (const l of block.slice(placeAt + 1)) {
      const m = /^· ([^：]+)：/.exec(l);
      if (!m) break;
      knownPlaces.add(m[1]!.trim());
    }
  const names = cast.filter((n) => !knownPlaces.has(n));
  const people = names.length ? names : namesIn(text);
  const sentences = splitSentences(text);
  const count = Math.max(1, Math.min(target, most, sentences.length));
  const size = Math.ceil(sentences.length / count);
  const shotTypes = listedWords(system, 'shotType');
  const angles = listedWords(system, 'angle');
  const moves = listedWords(system, 'cameraMove');
  const lights = listedWords(system, 'lighting');
  const pick = (list: string[], i: number) => list[i % Math.max(1, list.length)] ?? '';
  const shots = [];
  for (let i = 0; i * size < sentences.length && shots.length < count; i++) {
    const part = sentences
      .slice(i * size, (i + 1) * size)
      .map((s) => s.text)
      .join('');
    const quotes = extractQuotes(part);
    let picture = part;
    for (const q of [...quotes].reverse())
      picture = picture.slice(0, q.outerStart) + picture.slice(q.outerEnd);
    picture = picture.replace(/\s+/g, '').replace(/[：:，,]+$/, '');
    const inShot = people.filter((n) => part.includes(n));
    const speaker = (q: { outerStart: number; outerEnd: number }) =>
      people.find((n) => {
        const near = part.slice(Math.max(0, q.outerStart - 12), q.outerStart);
        return near.includes(n);
      }) ?? '';
    shots.push({
      prompt: `示例：${picture || part.replace(/\s+/g, '')}`,
      castNames: inShot,
      shotType: pick(shotTypes, i),
      angle: pick(angles, 0),
      cameraMove: pick(moves, i),
      lighting: pick(lights, 0),
      faces: [],
      action: '',
      blocking: [],
      staging: '',
      lines: quotes.map((q) => ({ who: speaker(q), text: q.text })),
    });
  }
  return JSON.stringify(shots);
}

const HALF_TO_FULL: Record<string, string> = {
  ',': '，',
  '?': '？',
  '!': '！',
  ':': '：',
  ';': '；',
};

/** The text with CJK-adjacent half-width punctuation made full-width; not a word changed. */
export function fullWidthPunctuation(text: string): string {
  return text
    .replace(/([\u3400-\u9fff])([,?!:;])/g, (_m, ch: string, p: string) => ch + HALF_TO_FULL[p]!)
    .replace(/([\u3400-\u9fff])\.(?!\d)/g, '$1。')
    .replace(/\.{3,}/g, '……');
}

function continueReply(user: string): string {
  const tail = between(user, /本章前文（结尾部分）：\n/, '\n\n请顺着前文');
  const names = namesIn(tail);
  const who = names[0] ?? '他';
  const places = placesIn(tail);
  const where = places[0] ? `${places[0]}里` : '四周';
  return [
    `【示例续写】${who}没有再说话，${where}一下子安静下来，只剩下远处隐约的声响。`,
    `${who}慢慢转过身，目光落在门口那道模糊的影子上。`,
    '「是谁？」',
    '没有人回答。影子停了一瞬，随即消失在夜色里，只留下一串潮湿的脚印。',
  ].join('\n\n');
}

function ideasReply(user: string): string {
  const names = namesIn(user);
  const a = names[0] ?? '主角';
  const b = names[1] ?? '一个陌生人';
  return [
    `1. 【示例】${a}发现一件旧物，牵出${b}隐瞒多年的秘密，两人当场起了冲突。`,
    `2. 【示例】${b}突然失踪，${a}必须在天亮前找到线索，却发现自己也被人盯上。`,
    `3. 【示例】${a}做出一个无法回头的选择，结尾留下一个更大的悬念。`,
  ].join('\n');
}

function personaReply(system: string, user: string): string {
  const n = Number(/产出 (\d+) 个/.exec(system)?.[1] ?? 0) || 3;
  const female = user.includes('【性别】女');
  const names = female
    ? ['苏晚', '林夏', '沈月', '江柔', '叶知秋']
    : ['陆川', '顾北', '沈舟', '程野', '许言'];
  const looks = [
    ['清冷学霸', '黑框眼镜，白衬衫，低马尾，素净淡妆', '20-28'],
    ['职场精英', '利落短发，深色西装，哑光妆面，干练气场', '26-34'],
    ['复古文艺', '微卷长发，格纹外套，胶片质感暖调妆', '22-30'],
    ['街头潮酷', '挑染碎发，宽松卫衣，银色耳饰，冷感妆', '18-26'],
    ['温柔邻家', '自然黑发，针织开衫，裸色唇妆，笑眼', '20-30'],
  ];
  return JSON.stringify(
    Array.from({ length: n }, (_x, i) => {
      const [tag, style, age] = looks[i % looks.length]!;
      return { name: names[i % names.length], style: `示例：${style}`, ageRange: age, lookTag: tag };
    }),
  );
}

/** The example answer to one call, or null for a call of a kind not known here. */
export function exampleReply(messages: readonly ChatMessage[]): string | null {
  const kind = replyKind(messages);
  if (!kind) return null;
  const system = messages
    .filter((m) => m.role === 'system')
    .map((m) => m.content)
    .join('\n');
  const user = [...messages].reverse().find((m) => m.role === 'user')?.content ?? '';
  switch (kind) {
    case 'bible':
      return bibleReply(user);
    case 'look':
      return lookReply(user);
    case 'split':
      return splitReply(system, user);
    case 'continue':
      return continueReply(user);
    case 'ideas':
      return ideasReply(user);
    case 'persona':
      return personaReply(system, user);
    case 'normalize':
      return fullWidthPunctuation(between(user, /正文如下：\n/, '\u0000'));
    case 'polish': {
      const parts = user.split('\n\n');
      const at = parts.findIndex((p) => p.startsWith('标题：'));
      return fullWidthPunctuation((at >= 0 ? parts.slice(at + 1) : parts.slice(-1)).join('\n\n'));
    }
    case 'cleanup':
      return fullWidthPunctuation(between(user, /【待清洗】\n/, '\u0000'));
  }
}
