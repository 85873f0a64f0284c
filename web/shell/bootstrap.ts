// Start of the front end: the application with its stores, UI kit settings (zh-CN) and router; the
// bookshelf repaired before anything renders; then the configuration and the case library load
// in the background.
import { createApp } from 'vue';
import { createPinia } from 'pinia';
import { messageConfig, provideGlobalConfig } from 'element-plus';
import zhCn from 'element-plus/es/locale/lang/zh-cn.mjs';
import { dedupeBooks, listBooks, replaceAllBooks } from '@/stores/novels';
import RootApp from './RootApp.vue';
import { appRouter } from './router';
import { isDesktop } from '@/desktop/bridge';
import { appVersion, useAppStore } from '@/stores/app';
import { archiveOwedNovels, ensureArchiveRoot } from '@/archive/archive';
import { setApiSignInOpener } from '@/api/client';
import { useCasesStore } from '@/stores/cases';
import { followApiBaseTrustEvents, handStoredApiBaseToShell } from '@/stores/apiBaseSetting';

/** Merges duplicate books; the stored books are written back only when something changed. */
export function repairBookshelf(): void {
  try {
    const before = listBooks();
    const result = dedupeBooks(before);
    if (!result.changed) return;
    replaceAllBooks(result.list);
    if (result.dropped.length || result.keptBack.length) {
      const kept = result.keptBack.length
        ? `，另有 ${result.keptBack.length} 条证不出是子集、已原样保留`
        : '';
      console.info(
        `[repair] 书架重复已合并：${before.length} → ${result.list.length} 本（合并 ${result.dropped.length} 条重复${kept}）`,
      );
    }
  } catch (e) {
    console.warn('[repair] 书架自愈失败（数据未改动）', e);
  }
}

/** Where toasts open: below the top bar. */
export const TOAST_OFFSET = 64;

export async function bootstrap(): Promise<void> {
  // A base the page stored before the program kept it goes to the program first; when the page
  // loads again for it, nothing more starts here.
  if (await handStoredApiBaseToShell()) return;
  followApiBaseTrustEvents();
  const app = createApp(RootApp);
  app.use(createPinia());
  // The kit's components are imported where used; its settings reach them, and the message
  // boxes and toasts opened from scripts, as the kit's global configuration.
  provideGlobalConfig({ locale: zhCn }, app, true);
  // Toasts open below the top bar (56 px high), so a wide one never covers its controls.
  messageConfig.offset = TOAST_OFFSET;
  app.use(appRouter);
  setApiSignInOpener(() => void appRouter.push('/login'));

  repairBookshelf();
  app.mount('#app');

  const appStore = useAppStore();
  void Promise.resolve()
    .then(() => appStore.load())
    .catch(() => undefined);
  const cfg = appStore.config ?? {};
  if (cfg.app_title) document.title = `${cfg.app_title} ${appVersion()}`;

  const cases = useCasesStore();
  void cases.init().catch((e: unknown) => console.warn('[cases]', e));

  void (async () => {
    if (isDesktop()) {
      try {
        await ensureArchiveRoot();
        // The books whose archive copy the last run still owed (the page went before it).
        await archiveOwedNovels(listBooks());
      } catch {
        /* the archive folder is asked for again when first needed */
      }
    }
    await cases.sync();
  })().catch((e) => console.warn('[cases]', e));
}
