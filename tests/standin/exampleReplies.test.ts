// The stand-in's unscripted model answers, asked by the client's own calls over loopback and read
// by the client's own readers: every kind of call gets an answer its reader takes, built from the
// text that was sent.

import { beforeEach, describe, expect, it } from 'vitest';
import { installMemoryStorage } from './memoryStorage';
import { controlHeaders } from './control';
import { useStandin } from './fixture';
import { namesIn, placesIn, replyKind } from '../../service/exampleReplies';
import { setCustomApiBase } from '../../web/api/base';
import { applyApiBase, llmChatContent } from '../../web/api/client';
import { forgetServerTrust } from '../../web/api/signing';
import { extractQuotes, parseLooseJsonArray } from '../../web/domain/textAnalysis';
import { personaMessages } from '../../web/stores/libraryPrompts';
import { splitChapterIntoShots } from '../../web/views/shots/split/shotSplit';
import {
  BIBLE_DERIVE_PROMPT,
  bibleUserMessage,
  parseBibleReply,
  refineCharacterLook,
} from '../../web/views/story/bible/bibleDerive';
import { cleanupMessages } from '../../web/views/story/voice/voiceDictation';
import { runAssistant, type AssistantKind } from '../../web/views/story/novel/writingAssistants';

const { standin } = useStandin();

const CHAPTER =
  '雨夜，林默走进老街。巷口的灯笼被风吹得直晃。老周守在茶馆门口，看见他便喊：「这么大的雨，你怎么来了？」' +
  '林默收起伞，答道：「我叫林默，是来找阿青的。」老周一愣，问：「你找她做什么？」林默说：「她欠我一个解释。」' +
  '茶馆里灯火昏黄。阿青从楼梯上走下来，手里端着一盏茶。「你终于来了。」阿青说。林默站起身问：「三年了，你去了哪里？」' +
  '阿青放下茶盏，她低声道：「有些事，你还是不知道的好。」';
const SOURCE = `第1章 雨夜\n${CHAPTER}`;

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

describe('reading the text sent', () => {
  it.each([
    [CHAPTER, ['林默', '阿青', '老周']],
    ['陈雨桐推开门。陈雨桐笑了。陈雨桐说：「走吧。」', ['陈雨桐']],
    ['第一幕，林默撑着伞走。第二幕，林默撑着伞停下。', ['林默']],
    ['他走进屋里。她笑了。', []],
    ['老周守在门口，看见他便喊：「你来了？」阿青从楼上下来，来找阿青的人很多。', ['阿青', '老周']],
  ])('the people of %s', (text, names) => {
    expect(namesIn(text)).toEqual(names);
  });

  it('the places of a chapter, most mentioned first', () => {
    expect(placesIn(CHAPTER)).toEqual(['茶馆', '老街']);
  });

  it('a call of no known kind is left to the echo', () => {
    expect(replyKind([{ role: 'user', content: '你好' }])).toBeNull();
  });
});

describe('every kind of call parses', () => {
  it('the story bible: characters from the speakers, scenes from the places, marked', async () => {
    const reply = await llmChatContent(
      [
        { role: 'system', content: BIBLE_DERIVE_PROMPT },
        { role: 'user', content: bibleUserMessage(SOURCE, '') },
      ],
      { thinking: 'disabled' },
    );
    const bible = parseBibleReply(reply);
    expect(bible?.characters.map((c) => c.name)).toEqual(['林默', '阿青', '老周']);
    expect(bible?.characters.map((c) => c.role)).toEqual(['lead', 'support', 'support']);
    expect(bible?.characters.find((c) => c.name === '阿青')?.gender).toBe('female');
    expect(new Set(bible?.characters.map((c) => c.style)).size).toBe(3);
    expect(bible?.scenes.map((s) => s.name)).toContain('茶馆');
    expect(bible?.scenes[0]?.usedIn).toEqual(['第1章']);
    expect(reply).toContain('示例');
    // Deterministic: the same text, the same answer.
    const again = await llmChatContent([
      { role: 'system', content: BIBLE_DERIVE_PROMPT },
      { role: 'user', content: bibleUserMessage(SOURCE, '') },
    ]);
    expect(again).toBe(reply);
  });

  it('the shot split: shots from the sentences, every quotation in a line, by its speaker', async () => {
    const r = await splitChapterIntoShots({ text: CHAPTER, maxShots: 6, targetShots: 6, maxLen: 512 });
    expect(r.fromAi).toBe(true);
    expect(r.shots.length).toBeGreaterThan(1);
    expect(r.shots.length).toBeLessThanOrEqual(6);
    expect(r.shots.every((s) => s.prompt.startsWith('示例：'))).toBe(true);
    expect(r.conservation.missing).toEqual([]);
    const lines = r.shots.flatMap((s) => s.lines ?? []);
    expect(lines.length).toBeGreaterThanOrEqual(extractQuotes(CHAPTER).length - 1);
    expect(lines.find((l) => l.text.includes('她欠我一个解释'))?.who).toBe('林默');
  });

  it('the look refinement: one look for the named character', async () => {
    const r = await refineCharacterLook({ name: '老周', style: '', others: ['瘦高'], anchor: null });
    expect(r.ok && r.style).toMatch(/^示例造型：老周，/);
  });

  it.each<[AssistantKind, (text: string) => void]>([
    ['continue', (t) => expect(t).toMatch(/^【示例续写】林默/)],
    ['ideas', (t) => expect(t.split('\n')).toHaveLength(3)],
    ['polish', (t) => expect(t).toBe('林默说：「走吧。」老周点头，转身。')],
    ['normalize', (t) => expect(t).toBe('林默说：「走吧。」老周点头，转身。')],
  ])('the writing assistant %s', async (kind, check) => {
    const content = kind === 'normalize' || kind === 'polish' ? '林默说:「走吧。」老周点头,转身.' : CHAPTER;
    const a = await runAssistant(kind, { bookTitle: '雨夜', chapterTitle: '雨夜', chapterNo: 1, content });
    const text = a.kind === 'ideas' ? a.ideas.join('\n') : a.text;
    expect(text.trim()).not.toBe('');
    check(text);
  });

  it('the dictation clean-up gives the words back', async () => {
    expect(await llmChatContent(cleanupMessages('今天下雨,我们走.', '章节正文'))).toBe('今天下雨，我们走。');
  });

  it('the persona looks: as many as asked, each with a name and a look', async () => {
    const reply = await llmChatContent(personaMessages('female', '短发', '', 3));
    const looks = parseLooseJsonArray(reply) as { name: string; style: string; lookTag: string }[];
    expect(looks).toHaveLength(3);
    expect(looks.every((l) => l.name && l.style.startsWith('示例') && l.lookTag)).toBe(true);
  });
});
