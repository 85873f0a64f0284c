// Speech recognition: a WAV recording (RIFF, PCM 16-bit, mono) in, a text out. The text is a
// canned one unless a script says otherwise; a body that is not such a WAV gets 4000.
// Its scripting (the answers to come, the recordings heard) is ../scripting/asr.ts.

import { bodyOf, Failure, fail, post, type Reply, type RouteTable, type ServiceContext } from '../context.js';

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

/** What the next answers do (until a reset): carry `text`, come after `delayMs`, or fail with `code`. */
export interface AsrScript {
  text?: string;
  delayMs?: number;
  code?: number;
  message?: string;
}

export interface Heard {
  seconds: number;
  sampleRate: number;
  samples: number;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The recognizer: the script of its answers and the recordings it has read. */
export class Recognizer {
  script: AsrScript = {};
  heard: Heard[] = [];

  /** Reads a recording ({format: "wav", audio: base64}) and answers its text (4000 for anything else). */
  async transcribe(body: Record<string, unknown>): Promise<Reply | Record<string, unknown>> {
    if (body.format !== 'wav' || typeof body.audio !== 'string' || !body.audio)
      throw new Failure(4000, BAD_AUDIO_TEXT);
    const wav = readWav(Buffer.from(body.audio, 'base64'));
    if (!wav) throw new Failure(4000, BAD_AUDIO_TEXT);
    this.heard.push({ seconds: wav.seconds, sampleRate: wav.sampleRate, samples: wav.samples });
    // The script as it stands once the delay is over.
    if (this.script.delayMs) await sleep(this.script.delayMs);
    if (this.script.code !== undefined) return fail(this.script.code, this.script.message);
    return {
      text: this.script.text ?? ASR_DEFAULT_TEXT,
      seconds: Math.round(wav.seconds * 100) / 100,
      sampleRate: wav.sampleRate,
    };
  }

  /** Replaces the script with the fields of `b` that have the right type. */
  setScript(b: Record<string, unknown>): void {
    this.script = {
      text: typeof b.text === 'string' ? b.text : undefined,
      delayMs: typeof b.delayMs === 'number' ? b.delayMs : undefined,
      code: typeof b.code === 'number' ? b.code : undefined,
      message: typeof b.message === 'string' ? b.message : undefined,
    };
  }

  reset(): void {
    this.script = {};
    this.heard = [];
  }
}

export function recognizer(ctx: ServiceContext): Recognizer {
  const r = new Recognizer();
  ctx.onReset(() => r.reset());
  return r;
}

export function asrRoutes(r: Recognizer): RouteTable {
  return {
    transcribe: post('/api/v1/asr/transcribe', (req) => r.transcribe(bodyOf(req)), { auth: 'optional' }),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => asrRoutes(ctx.model(recognizer));
