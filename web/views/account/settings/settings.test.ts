import { describe, expect, it } from 'vitest';
import {
  buildDebugUpdate,
  capabilityBadges,
  debugBadges,
  defaultDebugForm,
  localBaseNote,
  retrustMessage,
  sourceLabel,
} from './settings';

describe('the debug key update', () => {
  it.each([
    [
      { llmApiKey: 'sk-1' },
      { llm: { apiKey: 'sk-1', model: 'deepseek-chat' }, keling: { model: 'kling-v2-5-turbo' } },
    ],
    [{ kelingAk: 'ak-1' }, { keling: { model: 'kling-v2-5-turbo' } }],
    [
      { kelingAk: 'ak-1', kelingSk: 'sk-2' },
      { keling: { ak: 'ak-1', sk: 'sk-2', model: 'kling-v2-5-turbo' } },
    ],
    [
      { kelingApiKey: 'k', llmApiKey: 'l', llmModel: ' ' },
      { llm: { apiKey: 'l', model: 'deepseek-chat' }, keling: { apiKey: 'k', model: 'kling-v2-5-turbo' } },
    ],
  ])('%o', (typed, want) => {
    expect(buildDebugUpdate({ ...defaultDebugForm(), ...typed })).toEqual({
      video: { provider: 'mock' },
      ...want,
    });
  });
});

describe('labels', () => {
  it.each([
    ['custom', 'production', 'https://api.example', false, '手动设置'],
    ['custom', 'production', 'https://api.example', true, '本次启动时指定（只在这次运行有效，不会保存）'],
    ['builtin', '', '', false, '内置默认（本包 未知 档）'],
    [
      'builtin',
      'production',
      'https://api.example',
      false,
      '内置默认（本包 production 档：https://api.example）',
    ],
  ] as const)('source %s', (source, env, base, fromRun, want) =>
    expect(sourceLabel(source, env, base, fromRun)).toBe(want),
  );

  it.each([
    ['http://127.0.0.1:4100', true, true],
    [' https://192.168.1.1/ ', true, true],
    ['https://gw.example.com', true, false],
    ['https://a.example:0', true, false],
    ['http://127.0.0.1:4100', false, false],
  ])('the field %j, kept by the program %j: a note that it asks %j', (text, kept, note) =>
    expect(localBaseNote(text, kept) !== '').toBe(note),
  );

  const asks =
    '这是本机或局域网的地址：保存后，要等您在程序弹出的对话框里确认信任它，下载和剪辑才会读取它；在此之前页面照常使用它。';
  it.each([
    ['trusted', '这是本机或局域网的地址，您已在程序的对话框里确认信任它：下载和剪辑会读取它。'],
    [
      'unconfirmed',
      '这是本机或局域网的地址，还没有经您确认信任：下载和剪辑不读取它，页面照常使用它。点「保存设置」，在程序弹出的对话框里选「信任」后，下载和剪辑才会读取它。',
    ],
    [
      'declined',
      '这是本机或局域网的地址，您在程序的对话框里没有信任它：下载和剪辑不读取它，页面照常使用它。要改，点「保存设置」，在程序弹出的对话框里选「信任」。',
    ],
    // The run's base: saved, it is asked about.
    ['none', asks],
  ] as const)('the base in force, %s, is told as such', (trust, note) => {
    const inForce = { base: 'http://127.0.0.1:4100', trust };
    expect(localBaseNote(' http://127.0.0.1:4100/ ', true, inForce)).toBe(note);
    // Another address in the field is asked about once saved, whatever was said of this one.
    expect(localBaseNote('http://127.0.0.1:4200', true, inForce)).toBe(asks);
    expect(localBaseNote('https://gw.example.com', true, inForce)).toBe('');
  });

  it('tells a demo video channel from a real one', () => {
    expect(capabilityBadges({ llm: { enabled: true }, video: { mode: 'mock' } })).toEqual({
      llm: '云端已启用',
      video: '演示渲染',
    });
    expect(capabilityBadges({ video: { mode: 'kl', vendors: { kl: { implemented: false } } } })!.video).toBe(
      '演示渲染',
    );
    expect(capabilityBadges({ video: { mode: 'kl', vendors: { kl: { implemented: true } } } })!.video).toBe(
      '云端渲染（真实出片）',
    );
  });

  it('reads the debug configuration', () => {
    const b = debugBadges(
      {
        debugEnabled: true,
        llm: { enabled: true, keyMask: 'sk-****' },
        video: { mode: 'keling' },
        keling: { configured: true, authMode: 'apikey', keyMask: 'ab**' },
        configSource: 'weird',
        overrideActive: false,
      },
      { video: { vendors: { keling: { label: '可灵' } } } },
    );
    expect(b).toEqual({
      llm: '已配置 sk-****',
      video: '可灵（真实生成）',
      keling: 'API Key（新版） · ab**',
      source: 'weird',
    });
  });

  it('names the base, or the page origin, in the re-trust message', () => {
    expect(retrustMessage('', '')).toMatch(/^将清除本机对「（当前页面源）」的信任记录。若/);
    expect(retrustMessage('https://a', 'abcd')).toContain('当前已信任指纹：abcd。');
  });
});

describe('saving the address', () => {
  it('turns the unchanged built-in address into a custom one', async () => {
    const { installMemoryStorage } = await import('../../../../tests/standin/memoryStorage');
    installMemoryStorage();
    const base = await import('@/api/base');
    base.setCustomApiBase('');
    const builtin = 'https://api.example.com';
    expect(base.setCustomApiBase(builtin).source).toBe('custom');
    expect(sourceLabel(base.getApiBaseSource(), base.getBuildEnv(), base.getBuiltinApiBase())).toBe(
      '手动设置',
    );
    expect(base.checkCustomApiBase('http://example.com')).not.toBe('');
  });
});
