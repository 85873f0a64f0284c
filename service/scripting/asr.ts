// The recognizer's scripting:
//   POST /api/v1/standin/asr/script  {text?, delayMs?, code?, message?}: the next answers (until
//        reset) carry `text`, come after `delayMs`, or fail with `code` and `message`
//   GET  /api/v1/standin/asr/heard   the recordings read so far: [{seconds, sampleRate, samples}]

import { bodyOf, doing, get, post, type RouteTable, type ServiceContext } from '../context.js';
import { recognizer, type Recognizer } from '../routes/asr.js';

export function asrScripting(r: Recognizer): RouteTable {
  return {
    script: post(
      '/api/v1/standin/asr/script',
      doing((req) => r.setScript(bodyOf(req))),
      { signed: false },
    ),
    heard: get('/api/v1/standin/asr/heard', () => r.heard, { signed: false }),
  };
}

export const scripting = (ctx: ServiceContext): RouteTable => asrScripting(ctx.model(recognizer));
