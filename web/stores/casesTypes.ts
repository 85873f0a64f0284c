// The records of the case library.

export type CaseType = 'novel' | 'script' | 'video';
export type CaseLevel = '新手友好' | '进阶';
export type CaseSource = 'seed' | 'cache' | 'backend';

export interface ExampleCaseShot {
  no: number;
  scene: string;
  duration: number;
  desc: string;
  prompt: string;
}

export interface CaseHandoff {
  studio?: {
    mode?: 'video' | 'image';
    prompt?: string;
    seconds?: number;
    shots?: { prompt: string; duration: number }[];
  };
  drama?: { prompt?: string; genre?: string; style?: string; episodes?: number; duration?: number };
  product?: { name?: string; category?: string; points?: string[]; style?: string };
  novel?: { title?: string; rawText?: string };
  [extra: string]: unknown;
}

export interface ExampleCase {
  id: string;
  type: CaseType;
  title: string;
  genre: string;
  tags: string[];
  level: CaseLevel;
  summary: string;
  takeaways: string[];
  novelText?: string;
  outline?: string[];
  shots?: ExampleCaseShot[];
  handoff?: CaseHandoff;
}

export interface CaseLibrary {
  version: string;
  updatedAt: string | null;
  source: CaseSource;
  cases: ExampleCase[];
}

export interface CaseLibraryMeta {
  version: string;
  updatedAt: string | null;
  count: number;
  source: CaseSource | string;
  syncedAt: string | null;
  checkedAt: string | null;
  savedPath: string | null;
  error: string | null;
}
