// The shot studio's shared core: the route it reads the chapter from, the stores it reads, the
// page's life and its toast. It holds no state of the page's sections (the selection on the bar,
// the board, the cast and the banner): each owns what it writes.
import { feedback } from '@/composables/useFeedback';
import { computed } from 'vue';
import { useRoute, useRouter } from 'vue-router';
import { useCreditsStore } from '@/stores/credits';
import { useLibraryStore } from '@/stores/library';
import { readStudioRoute, type Toast } from './shotStudio';
import { usePresence } from '@/composables/usePresence';

export function createShotStudioCore() {
  const route = useRoute();
  const router = useRouter();
  const library = useLibraryStore();
  const credits = useCreditsStore();
  const routeState = computed(() => readStudioRoute(route.query));

  // The page's life, read by the parts of the page as `life.alive`.
  const presence = usePresence();
  const life = {
    get alive() {
      return presence.alive();
    },
  };

  const toast = (t: Toast) => feedback.toast(t.type, t.text, { duration: t.duration });

  return { route, router, library, credits, routeState, life, toast };
}

export type ShotStudioCore = ReturnType<typeof createShotStudioCore>;
