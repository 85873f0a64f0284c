// A page's section as its panels take it: one reactive object of the section's state and actions,
// whose refs read as plain values. A section owns what it writes: it hands out its state through
// `readOnlyRef` (a write from outside is refused, and the type says so), and changes it only by its
// own actions.
import { computed, reactive, type ComputedRef, type Ref, type UnwrapNestedRefs } from 'vue';

/** A ref of the section's own, as the others see it: read-only. */
export const readOnlyRef = <T>(r: Ref<T>): ComputedRef<T> => computed(() => r.value);

/** The section's parts as one object for its panels; its fields cannot be set from outside. */
export function useSection<T extends object>(parts: T): Readonly<UnwrapNestedRefs<T>> {
  return reactive(parts) as Readonly<UnwrapNestedRefs<T>>;
}
