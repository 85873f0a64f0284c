// Store scenarios run inside a test page in headless Chromium (real storage, real fetch against
// the stand-in service, and for the desktop ones the in-memory workspace behind the page bridge).
import type { StandinControl } from '../standin/control';
import type { FakeWorkspace } from '../kits/fakeWorkspace';
import { testEpisode, testShot, testWork } from '../kits/workFixtures';
import type { Work } from '../../web/stores/workTypes';

export interface StoreScenarioEnv {
  control: StandinControl;
  /** Texts the standard error UI showed. */
  shown: string[];
  /** The workspace behind the page bridge (desktop scenarios only). */
  fake: FakeWorkspace | null;
}

export type StoreScenario = (env: StoreScenarioEnv) => Promise<void>;

function eq(actual: unknown, expected: unknown, what: string): void {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

function work(id: string, updatedAt = ''): Work {
  return testWork(id, {
    category: '',
    stage: 'rendering',
    episodes: [
      testEpisode(
        [
          testShot('done', { id: 's1' }),
          testShot('rendering', { id: 's2', shotNo: 2, shotType: '远景', cameraMove: '摇' }),
        ],
        { title: '第一集' },
      ),
    ],
    updatedAt,
  });
}

export const storeScenarios: Record<string, StoreScenario> = {
  /** ?desktop=1 */
  async 'desktop: a saved work lands in the workspace, is listed, loads back and heals'({ fake }) {
    if (!fake) throw new Error('needs the desktop page');
    const { useWorksStore } = await import('../../web/stores/works');
    const store = useWorksStore();
    store.current = work('w-1');
    eq(await store.saveCurrent(), true, 'save');
    eq(fake.files.has('w-1'), true, 'workspace file');
    eq(localStorage.getItem('quorix_works'), null, 'nothing in page storage');
    store.startNew();
    await store.refreshList();
    eq(
      store.list.map((w) => [w.id, w.category, w.shotCount, w.doneShotCount]),
      [['w-1', '', 2, 1]], // the workspace keeps an empty category as it is
      'listed',
    );
    eq(await store.healWorkStages(), 1, 'healed');
    const back = await store.openWork('w-1');
    eq([back.stage, back.episodes[0].shots[1].status], ['failed', 'failed'], 'loaded back, healed');

    fake.failing.set('save_work', '落盘失败: 磁盘已满');
    store.current.title = '改过';
    eq(await store.saveCurrent(), false, 'a failed save is a failure');
    eq(localStorage.getItem('quorix_works'), null, 'still nothing in page storage');
  },

  /** ?desktop=0 */
  async 'browser: works are kept in quorix_works'({ fake }) {
    if (fake) throw new Error('needs the browser page');
    const { useWorksStore } = await import('../../web/stores/works');
    const store = useWorksStore();
    store.current = work('a');
    await store.saveCurrent();
    store.current = work('b');
    await store.saveCurrent();
    await store.refreshList();
    eq(
      store.list.map((w) => w.id),
      ['b', 'a'],
      'newest first',
    );
    const stored = JSON.parse(localStorage.getItem('quorix_works') ?? '[]') as Work[];
    eq(
      stored.map((w) => w.id),
      ['a', 'b'],
      'whole records',
    );
  },

  async 'session: restore online, offline and after an auth failure'({ control, shown }) {
    const { useUserStore } = await import('../../web/stores/user');
    const { useConnectivityStore } = await import('../../web/stores/connectivity');
    const user = useUserStore();
    const token = await control.issueToken('u7');
    const saved = JSON.stringify({ token, profile: { id: 'u7', nickname: '存着的' } });

    localStorage.setItem('quorix_session', saved);
    await user.restoreSession();
    eq([user.token === token, user.profile?.username], [true, 'u7'], 'online');

    localStorage.setItem('quorix_session', saved);
    useConnectivityStore().reportFail('无法连接到云端');
    await user.restoreSession();
    eq([user.token === token, user.displayName], [true, '存着的'], 'offline keeps the stored profile');
    useConnectivityStore().reportOk();

    await control.expireToken(token);
    await user.restoreSession();
    eq(
      [user.token, user.profile, localStorage.getItem('quorix_session')],
      [null, null, null],
      'auth failure',
    );
    eq(shown, ['会话过期: 登录已失效，请重新登录'], 'shown');
  },

  async 'credits: balance and its fallbacks'({ control }) {
    const { useUserStore } = await import('../../web/stores/user');
    const { useCreditsStore } = await import('../../web/stores/credits');
    const { useConnectivityStore } = await import('../../web/stores/connectivity');
    await useUserStore().demoLogin();
    const credits = useCreditsStore();
    await credits.fetchBalance();
    eq(credits.balance, 2000, 'from the service');
    await control.addFault({ path: '/api/v1/credits/balance', code: 5000 });
    await credits.fetchBalance();
    eq([credits.account, credits.balanceUnknown], [null, true], 'unknown on a service fault');
    useConnectivityStore().reportFail('无法连接到云端');
    await credits.fetchBalance();
    eq([credits.account, credits.unknownReason], [null, '连不上云端，余额暂时未知'], 'unknown while offline');
  },

  async 'app: configuration loads both or nothing and titles the page'({ control }) {
    const { useAppStore } = await import('../../web/stores/app');
    const app = useAppStore();
    await control.addFault({ path: '/api/v1/app/config', code: 5000 });
    await app.load();
    eq([app.loaded, app.config.app_title], [false, '澜川坊 · AI 短剧智能体'], 'nothing on one failure');
    await app.load();
    eq([app.loaded, app.config.app_title, document.title], [true, '云端标题', '云端标题 v1.1.12'], 'both');
  },
};
