// Speech recognition: a WAV recording (RIFF, PCM 16-bit, mono) in, a text out. The text is a
// canned one unless a script says otherwise; a body that is not such a WAV gets 4000.
//
// Test control (unsigned):
//   POST /api/v1/standin/asr/script  {text?, delayMs?, code?, message?}: the next answers (until
//        reset) carry `text`, come after `delayMs`, or fail with `code` and `message`.
//   GET  /api/v1/standin/asr/heard   the recordings read so far: [{seconds, sampleRate, samples}]

import { Failure, fail, type StandinContext } from '../context';

export const ASR_DEFAULT_TEXT = '示例识别：一只橘猫在窗台上晒太阳';
export const BAD_AUDIO_TEXT = '音频格式不对';

export interface WavInfo {
  sampleRate: number;
  channels: number;
  bitsPerSample: number;
  samples: number;
  seconds: number;
}

/** Reads a PCM WAV's header; null unless it is RIFF/WAVE with 16-bit mono PCM and a data chunk. */
export function readWav(bytes: Buffer): WavInfo | null {
  if (
    bytes.length < 12 ||
    bytes.toString('ascii', 0, 4) !== 'RIFF' ||
    bytes.toString('ascii', 8, 12) !== 'WAVE'
  ) {
    return null;
  }
  let fmt: { format: number; channels: number; rate: number; bits: number } | null = null;
  let at = 12;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === 'fmt ' && size >= 16 && body + 16 <= bytes.length) {
      fmt = {
        format: bytes.readUInt16LE(body),
        channels: bytes.readUInt16LE(body + 2),
        rate: bytes.readUInt32LE(body + 4),
        bits: bytes.readUInt16LE(body + 14),
      };
    } else if (id === 'data') {
      if (!fmt || fmt.format !== 1 || fmt.channels !== 1 || fmt.bits !== 16 || fmt.rate <= 0) return null;
      const length = Math.min(size, bytes.length - body);
      const samples = Math.floor(length / 2);
      return { sampleRate: fmt.rate, channels: 1, bitsPerSample: 16, samples, seconds: samples / fmt.rate };
    }
    at = body + size + (size % 2);
  }
  return null;
}

interface AsrScript {
  text?: string;
  delayMs?: number;
  code?: number;
  message?: string;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function register(ctx: StandinContext): void {
  let script: AsrScript = {};
  let heard: { seconds: number; sampleRate: number; samples: number }[] = [];
  ctx.onReset(() => {
    script = {};
    heard = [];
  });

  ctx.post(
    '/api/v1/asr/transcribe',
    async (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      if (b.format !== 'wav' || typeof b.audio !== 'string' || !b.audio)
        throw new Failure(4000, BAD_AUDIO_TEXT);
      const wav = readWav(Buffer.from(b.audio, 'base64'));
      if (!wav) throw new Failure(4000, BAD_AUDIO_TEXT);
      heard.push({ seconds: wav.seconds, sampleRate: wav.sampleRate, samples: wav.samples });
      if (script.delayMs) await sleep(script.delayMs);
      if (script.code !== undefined) return fail(script.code, script.message);
      return {
        text: script.text ?? ASR_DEFAULT_TEXT,
        seconds: Math.round(wav.seconds * 100) / 100,
        sampleRate: wav.sampleRate,
      };
    },
    { auth: 'optional' },
  );

  ctx.post(
    '/api/v1/standin/asr/script',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      script = {
        text: typeof b.text === 'string' ? b.text : undefined,
        delayMs: typeof b.delayMs === 'number' ? b.delayMs : undefined,
        code: typeof b.code === 'number' ? b.code : undefined,
        message: typeof b.message === 'string' ? b.message : undefined,
      };
      return null;
    },
    { signed: false },
  );
  ctx.get('/api/v1/standin/asr/heard', () => heard, { signed: false });
}
