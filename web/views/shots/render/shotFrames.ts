// The studio's first-frame planners and drawing, as the cast rules of the shot studio use them.
import { decideFirstFrame, findMentionedNames, pickLeadCast, shotSizeOf } from '@/domain/castFrame';
import { composeFirstFrame } from '@/archive/firstFrame';
import type { FramePlanning } from './castGate';

export const studioFramePlanning: FramePlanning = {
  findMentionedNames,
  pickLeadCast,
  decideFirstFrame: (q) => decideFirstFrame(q),
  shotSizeOf,
  composeFirstFrame: (members, options) => composeFirstFrame(members, options),
};
