// A stored work as the front end keeps it; the backend stores the document unchanged.
import type { WorkSummary } from '../desktop/commands';

export type { WorkSummary };

export type WorkMode = 'drama' | 'product' | 'novel';
export type WorkStage = 'scripting' | 'storyboarding' | 'rendering' | 'done' | 'failed';
export type ShotStatus = 'pending' | 'rendering' | 'done' | 'failed';

export interface WorkShot {
  id: string;
  shotNo: number;
  shotType: string;
  cameraMove: string;
  duration: number;
  description: string;
  prompt: string;
  negativePrompt?: string;
  status: ShotStatus;
  videoUrl?: string;
  renderJobId?: string;
  error?: string;
}

export interface WorkEpisode {
  no: number;
  title: string;
  hook: string;
  twist: string;
  synopsis: string;
  shots: WorkShot[];
}

export interface Work {
  id: string;
  title: string;
  category: string;
  mode: WorkMode;
  stage: WorkStage;
  scriptSource?: string;
  request?: { prompt: string };
  product?: { name: string; videoType: string; platform: string };
  novel?: { chapters: unknown[] };
  episodes: WorkEpisode[];
  createdAt: string;
  updatedAt: string;
  [extra: string]: unknown;
}

export const WORK_STAGE_LABELS: Readonly<Record<WorkStage, string>> = Object.freeze({
  scripting: '编剧中',
  storyboarding: '分镜中',
  rendering: '渲染中',
  done: '已完成',
  failed: '有镜失败',
});
