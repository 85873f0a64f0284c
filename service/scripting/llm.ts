// The chat desk's scripting:
//   POST /api/v1/standin/llm/script  [{match, content | code+message | drop, delayMs?, times?}]
//        replaces the script. The first rule whose `match` occurs in one of the request's
//        messages answers: with `content` (billed like the echo), with the failure `code` and
//        `message`, or by closing the connection (`drop`); after `delayMs` when given. A rule
//        with `times` answers that many requests, then no more; without it, every request.
//   POST /api/v1/standin/llm/reset   clears the script: every request gets the example answers again

import { doing, post, type RouteTable, type ServiceContext } from '../context.js';
import { chatDesk, parseScript, type ChatDesk } from '../routes/llm.js';

export function llmScripting(desk: ChatDesk): RouteTable {
  const unsigned = { signed: false };
  return {
    script: post(
      '/api/v1/standin/llm/script',
      doing((req) => {
        desk.script = parseScript(req.body);
      }),
      unsigned,
    ),
    reset: post(
      '/api/v1/standin/llm/reset',
      doing(() => {
        desk.script = [];
      }),
      unsigned,
    ),
  };
}

export const scripting = (ctx: ServiceContext): RouteTable => llmScripting(ctx.model(chatDesk));
