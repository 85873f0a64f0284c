// Two change signals by which one view tells the others that render jobs or works changed or were
// deleted: a counter that rises on every change and the ids deleted by the last one.
import { ref } from 'vue';

export interface JobsChangeSignal {
  deleted?: string[];
}

export interface DeletedWorkRef {
  taskId: string;
  jobId?: string;
  shotIndex?: number;
}

export interface WorksChangeSignal {
  deleted?: DeletedWorkRef[];
}

export const jobsChangedTick = ref(0);
export const worksChangedTick = ref(0);
export const jobsDeletedIds = ref<string[]>([]);
export const worksDeletedItems = ref<DeletedWorkRef[]>([]);

export function notifyJobsChanged(signal: JobsChangeSignal = {}): void {
  jobsDeletedIds.value = Array.isArray(signal?.deleted) ? [...signal.deleted] : [];
  jobsChangedTick.value += 1;
}

export function notifyWorksChanged(signal: WorksChangeSignal = {}): void {
  worksDeletedItems.value = Array.isArray(signal?.deleted) ? signal.deleted.map((d) => ({ ...d })) : [];
  worksChangedTick.value += 1;
}
