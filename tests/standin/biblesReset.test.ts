// The stand-in's story-bible cloud is forgotten on a reset of the service, like every other
// module's records, so each test's member starts with an empty cloud.
import { describe, expect, it } from 'vitest';
import { useStandin } from './fixture';
import { freshPage } from '../kits/standinTestKit';

const { standin, control } = useStandin();

describe('stand-in bible cloud', () => {
  it('forgets blobs and records on a reset', async () => {
    await freshPage(standin.url);
    const user = (await import('../../web/stores/user')).useUserStore();
    user.applySession(await control.issueToken('cloud-keeper'), { id: 'cloud-keeper' } as never);
    const bibles = await import('../../web/stores/bibles');
    expect(await bibles.pushRemote('b1', '雨夜', JSON.stringify({ bookId: 'b1', bible: {} }), 1_000)).toBe(
      true,
    );
    expect((await bibles.listRemote())?.map((r) => r.bookId)).toEqual(['b1']);
    await control.reset();
    user.applySession(await control.issueToken('cloud-keeper'), { id: 'cloud-keeper' } as never);
    expect(await bibles.listRemote()).toEqual([]);
  });
});
