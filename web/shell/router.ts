// The application's hash router. The start page is a placeholder until the main layout and the
// route table are mounted here.

import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router';
import { defineComponent, h } from 'vue';

const Placeholder = defineComponent({
  name: 'StartPlaceholder',
  setup: () => () => h('div', { class: 'app-start' }, '澜川坊 · AI 短剧智能体'),
});

export const routes: RouteRecordRaw[] = [{ path: '/', name: 'Start', component: Placeholder }];

export function createAppRouter() {
  return createRouter({ history: createWebHashHistory(), routes });
}
