// The stand-in market's controls for the tests: what it serves next, and what it kept.
import { controlHeaders, type StandinAddress } from '../standin/control';

/** Scripts the stand-in market (listings, works, settlements, faults; see its route). */
export async function scriptMarket({ url, controlSecret }: StandinAddress, body: unknown): Promise<void> {
  await fetch(url + '/api/v1/standin/market/script', {
    method: 'POST',
    headers: controlHeaders(controlSecret),
    body: JSON.stringify(body),
  });
}

/** What the stand-in market at `base` kept: its listings, purchases, submissions, reports, appeals. */
export async function marketStateOf<T>({ url, controlSecret }: StandinAddress): Promise<T> {
  const res = await fetch(url + '/api/v1/standin/market/state', { headers: controlHeaders(controlSecret) });
  return ((await res.json()) as { data: T }).data;
}
