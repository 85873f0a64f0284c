// The one way into the web view's speech recognition. The WebKitGTK view of the desktop build has
// none (the button then says so); Chromium offers the prefixed constructor. Tests install their
// own recognition through `setRecognitionFactory`.

export interface RecognitionAlternative {
  transcript: string;
}

export interface RecognitionResult {
  readonly isFinal: boolean;
  readonly length: number;
  readonly [index: number]: RecognitionAlternative;
}

export interface RecognitionResultEvent {
  resultIndex: number;
  results: ArrayLike<RecognitionResult>;
}

export interface Recognition {
  lang: string;
  continuous: boolean;
  interimResults: boolean;
  onresult: ((e: RecognitionResultEvent) => void) | null;
  onerror: ((e: { error: string }) => void) | null;
  onend: (() => void) | null;
  start(): void;
  stop(): void;
  abort(): void;
}

export type RecognitionFactory = () => Recognition;

let installed: RecognitionFactory | null | undefined;

/** Replaces the web view's recognition (null: none); undefined goes back to the web view's own. */
export function setRecognitionFactory(factory: RecognitionFactory | null | undefined): void {
  installed = factory;
}

/** How to make a recognition here, or null where the web view has none. */
export function recognitionFactory(): RecognitionFactory | null {
  if (installed !== undefined) return installed;
  const w = globalThis as { SpeechRecognition?: unknown; webkitSpeechRecognition?: unknown };
  const Ctor = (w.SpeechRecognition ?? w.webkitSpeechRecognition) as (new () => Recognition) | undefined;
  return typeof Ctor === 'function' ? () => new Ctor() : null;
}
