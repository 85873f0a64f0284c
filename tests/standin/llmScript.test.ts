// The stand-in's scripted language-model replies, reached by the real client over loopback.

import { beforeEach, describe, expect, it } from 'vitest';
import { installMemoryStorage } from './memoryStorage';
import { useStandin } from './fixture';
import { setCustomApiBase } from '../../web/api/base';
import { applyApiBase, llmChat } from '../../web/api/client';
import { ApiError } from '../../web/api/errors';
import { forgetServerTrust } from '../../web/api/signing';
import { textCredits } from '../../web/stores/textPricing';
import { runAssistant } from '../../web/views/story/novel/writingAssistants';
import { signedMember } from './member';
import { controlHeaders } from './control';

const { standin } = useStandin();

async function control(path: string, body: unknown) {
  const res = await fetch(`${standin.url}/api/v1/standin/llm/${path}`, {
    method: 'POST',
    headers: controlHeaders(standin.controlSecret),
    body: JSON.stringify(body),
  });
  return (await res.json()) as { code: number; message: string };
}

const ask = (content: string, system = '系统') =>
  llmChat(
    [
      { role: 'system', content: system },
      { role: 'user', content },
    ],
    { billChars: content.length },
  );

async function failure(p: Promise<unknown>): Promise<ApiError> {
  const e = await p.then(
    () => null,
    (err: unknown) => err,
  );
  expect(e).toBeInstanceOf(ApiError);
  return e as ApiError;
}

beforeEach(async () => {
  installMemoryStorage();
  setCustomApiBase(standin.url);
  applyApiBase();
  forgetServerTrust();
  standin.reset();
  await control('reset', {});
});

describe('llm reply script', () => {
  it('the first matching rule answers; no match echoes', async () => {
    await control('script', [
      { match: '润色', content: '润色后的正文' },
      { match: '润色以下', content: '不会轮到' },
      { match: '校订员', content: '按系统消息命中' },
    ]);
    expect((await ask('请润色以下章节')).content).toBe('润色后的正文');
    expect((await ask('随便', '你是中文文本校订员')).content).toBe('按系统消息命中');
    expect(await ask('你好')).toEqual({
      content: '示例回声：你好',
      credits: 0,
      charged: false,
      billChars: 2,
    });
  });

  it('a failure code reaches the caller with its message', async () => {
    await control('script', [{ match: '续写', code: 4021, message: '积分不足，请充值' }]);
    const e = await failure(ask('续写'));
    expect([e.code, e.kind, e.message]).toEqual([4021, 'credits', '积分不足，请充值']);
  });

  it('times limits a rule, then the next one or the echo answers', async () => {
    await control('script', [
      { match: '甲', content: '一次', times: 1 },
      { match: '甲', content: '之后' },
    ]);
    expect([(await ask('甲')).content, (await ask('甲')).content]).toEqual(['一次', '之后']);
    await control('script', [{ match: '乙', content: '两次', times: 2 }]);
    const got = [];
    for (let i = 0; i < 3; i++) got.push((await ask('乙')).content);
    expect(got).toEqual(['两次', '两次', '示例回声：乙']);
  });

  it('a dropped connection is a network failure; a delayed answer still comes', async () => {
    await control('script', [
      { match: '断线', drop: true },
      { match: '稍后', content: '迟到的回答', delayMs: 50 },
    ]);
    expect((await failure(ask('断线'))).kind).toBe('network');
    expect((await ask('稍后')).content).toBe('迟到的回答');
  });

  it('reset clears the script', async () => {
    await control('script', [{ match: '甲', content: '脚本' }]);
    await control('reset', {});
    expect((await ask('甲')).content).toBe('示例回声：甲');
  });

  it.each([
    ['not a list', { match: 'a', content: 'b' }],
    ['no match', [{ content: 'b' }]],
    ['no answer', [{ match: 'a' }]],
    ['two answers', [{ match: 'a', content: 'b', drop: true }]],
    ['bad times', [{ match: 'a', content: 'b', times: 0 }]],
  ])('a bad script is refused: %s', async (_n, body) => {
    expect((await control('script', body)).code).toBe(4000);
  });

  it.each<[number, number]>([
    [1000, 0],
    [1001, 1],
    [5000, 2],
    [60000, 13],
  ])(
    '%i billed characters charge %i credits, as the pricing quotes, and the balance shows it',
    async (chars, credits) => {
      const member = await signedMember(standin, `llm-${chars}`);
      const balance = async () =>
        (await member.data<{ balance: number }>('GET', '/api/v1/credits/balance')).balance;
      const before = await balance();
      const r = await member.data<{ credits: number; charged: boolean }>('POST', '/api/v1/llm/chat', {
        messages: [{ role: 'user', content: '润色' }],
        billChars: chars,
      });
      expect([r.credits, r.charged]).toEqual([credits, credits > 0]);
      expect(r.credits).toBe(textCredits(chars));
      expect(await balance()).toBe(before - credits);
    },
  );

  it('an assistant gets its scripted answer laid out', async () => {
    await control('script', [
      { match: '请润色以下章节正文', content: '「走吧。」他说。「好。」' },
      { match: '3 个剧情走向', content: '1. 去码头\n2、回老宅\n闲话' },
    ]);
    const ctx = { bookTitle: '雨城', chapterTitle: '雨夜', chapterNo: 1, content: '他推开门。' };
    expect(await runAssistant('polish', ctx)).toEqual({
      kind: 'polish',
      text: '「走吧。」\n\n他说。「好。」',
      credits: 0,
    });
    expect(await runAssistant('ideas', ctx)).toEqual({
      kind: 'ideas',
      ideas: ['去码头', '回老宅'],
      credits: 0,
    });
  });
});
