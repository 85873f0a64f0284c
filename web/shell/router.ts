// The application's router: hash history, lazily loaded views, no guards (access rules live in the
// root component and the views); the document title follows every completed navigation.
import { createRouter, createWebHashHistory, type Router, type RouterHistory } from 'vue-router';
import { buildRoutes } from './routes';
import { documentTitle } from '@/stores/nav';
import { docTitleSuffix } from '@/stores/app';

export function createAppRouter(history: RouterHistory = createWebHashHistory()): Router {
  const router = createRouter({
    history,
    routes: buildRoutes(() => import('./DefaultLayout.vue')),
  });
  router.afterEach((to, _from, failure) => {
    if (failure) return;
    const title = to.meta.title;
    if (typeof title === 'string' && title) document.title = documentTitle(title, docTitleSuffix());
  });
  return router;
}

export const appRouter = createAppRouter();
