// The stand-in's speech recogniser over real sockets: a WAV written by the studio's encoder is
// read back (rate, length); anything else is refused; the answer can be scripted.

import { describe, expect, it } from 'vitest';
import { encodeWav, floatToPcm16 } from '../../web/views/studio/video/voiceRecorder';
import { useStandin } from './fixture';
import { signedMember } from './member';
import { ASR_DEFAULT_TEXT, readWav } from '../../service/routes/asr';
import { controlHeaders } from './control';

const { standin } = useStandin();

const tone = (n: number) => floatToPcm16(Array.from({ length: n }, (_, i) => Math.sin(i / 8) * 0.5));
const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64');

describe('readWav', () => {
  it.each([
    ['16 kHz mono', encodeWav(tone(8000), 16_000), { sampleRate: 16_000, samples: 8000, seconds: 0.5 }],
    ['48 kHz mono', encodeWav(tone(4800), 48_000), { sampleRate: 48_000, samples: 4800, seconds: 0.1 }],
  ])('%s', (_l, wav, want) => expect(readWav(Buffer.from(wav))).toMatchObject(want));

  it.each([
    ['not RIFF', Buffer.from('hello world, not a wav')],
    [
      'stereo',
      (() => {
        const b = Buffer.from(encodeWav(tone(10), 16_000));
        b.writeUInt16LE(2, 22);
        return b;
      })(),
    ],
    [
      '8-bit',
      (() => {
        const b = Buffer.from(encodeWav(tone(10), 16_000));
        b.writeUInt16LE(8, 34);
        return b;
      })(),
    ],
    ['no data chunk', Buffer.from(encodeWav(tone(10), 16_000)).subarray(0, 36)],
  ])('refuses %s', (_l, bytes) => expect(readWav(bytes)).toBeNull());
});

describe('POST /api/v1/asr/transcribe', () => {
  it('answers text, seconds and rate for a WAV; 4000 for other audio; scripted text', async () => {
    const me = await signedMember(standin, 'asr-a');
    const got = await me.data<{ text: string; seconds: number; sampleRate: number }>(
      'POST',
      '/api/v1/asr/transcribe',
      {
        audio: b64(encodeWav(tone(16_000), 16_000)),
        format: 'wav',
      },
    );
    expect(got).toEqual({ text: ASR_DEFAULT_TEXT, seconds: 1, sampleRate: 16_000 });

    const bad = await me.call('POST', '/api/v1/asr/transcribe', {
      audio: b64(new Uint8Array([1, 2, 3])),
      format: 'wav',
    });
    expect([bad.code, bad.message]).toEqual([4000, '音频格式不对']);

    await fetch(`${standin.url}/api/v1/standin/asr/script`, {
      method: 'POST',
      headers: controlHeaders(standin.controlSecret),
      body: JSON.stringify({ text: '  校准文字  ' }),
    });
    const scripted = await me.data<{ text: string }>('POST', '/api/v1/asr/transcribe', {
      audio: b64(encodeWav(tone(800), 16_000)),
      format: 'wav',
    });
    expect(scripted.text).toBe('  校准文字  ');
  });
});
