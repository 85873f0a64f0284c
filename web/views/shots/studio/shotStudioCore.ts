// The shot studio's shared core: the route it reads the chapter from, the stores it reads, the
// page's life and the feedback seam it tells the user through. It holds no state of the page's
// sections (the selection on the bar, the board, the cast and the banner): each owns what it writes.
import { feedback, type Notices } from '@/composables/useFeedback';
import { computed } from 'vue';
import { useRoute, useRouter } from 'vue-router';
import { useCreditsStore } from '@/stores/credits';
import { useLibraryStore } from '@/stores/library';
import { readStudioRoute } from './shotStudio';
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

  const notices: Notices = feedback;

  return { route, router, library, credits, routeState, life, feedback: notices };
}

export type ShotStudioCore = ReturnType<typeof createShotStudioCore>;
