// A cloud that refuses every call, for counting what a page shows of one failure. `refusingCall`
// stands in for the client's apiGet/apiDelete and behaves as they do on a failure: a call that is
// not `silent` shows it through the standard UI (`show`, the real client's showApiError) before
// it throws.
import { ApiError } from '../../web/api/errors';

export interface RefusingCloud {
  failure: unknown;
  /** The paths called, in order. */
  calls: string[];
}

/** The failures of one call, by how they come: the service's code error and a dropped connection. */
export const cloudFailures: [string, () => ApiError, string][] = [
  ['a code error', () => new ApiError({ code: 5022, message: '上游说明' }), '上游说明'],
  [
    'a dropped connection',
    () => new ApiError({ code: -1, message: '无法连接到云端', httpStatus: 0, kind: 'network' }),
    '无法连接到云端',
  ],
];

export function refusingCall(cloud: RefusingCloud, show: (err: unknown) => void) {
  return async (path: string, options: { silent?: boolean } = {}): Promise<never> => {
    cloud.calls.push(path);
    if (!options.silent) show(cloud.failure);
    throw cloud.failure;
  };
}
