// The editor page's labels and texts, the constants its sections share, and the clip panel's
// entries (the transition length bound and the speed entry).
import { clipLength, type EdlClip, type EdlFilterName, type EdlTransitionType } from '../../domain/edl';

// ---- labels ------------------------------------------------------------------------------------

export const TRANSITION_LABELS: Readonly<Record<EdlTransitionType, string>> = {
  cut: '硬切',
  fade: '淡入',
  dip: '闪黑',
  wipe: '划像',
};

export const FILTER_LABELS: Readonly<Record<EdlFilterName, string>> = {
  none: '原色',
  warm: '暖调',
  cool: '冷调',
  vivid: '浓郁',
  bw: '黑白',
  film: '胶片',
};

export const FILTER_PREVIEWS: Readonly<Record<EdlFilterName, string>> = {
  none: 'none',
  warm: 'sepia(0.22) saturate(1.06)',
  cool: 'hue-rotate(10deg) saturate(1.02)',
  vivid: 'saturate(1.35) contrast(1.08)',
  bw: 'grayscale(1)',
  film: 'contrast(1.12) saturate(0.88) sepia(0.12)',
};

export const SPEED_PRESETS = [0.5, 1, 1.5, 2, 4] as const;

export const DEFAULT_TRANSITION_SEC = 0.4;

export const PROBE_TIMEOUT_MS = 8_000;

export const PROJECT_NAME_MAX = 24;

export const DEFAULT_PROJECT_NAME = '未命名工程';

export const DEFAULT_EXPORT_TITLE = '成片';

export const TEXTS = {
  empty: '还没有可剪的成片',
  emptyHint:
    '先在「故事创作」里点一章的「视频」，到分镜创作出几条镜头视频（进度在「出片任务」里看），再回来剪。',
  allDeleted: '片段都被删光了 —— 点「还原」从头再来。',
  loadFailed: '读取作品失败：',
  handoffMergeFailed: '合并到剪辑时有一段接不上：',
  handoffNone: '从「出片任务」带过来的那几段都取不到，先按最近一条成片剪',
  opFailed: '这一步没成功：',
  movedReordered: '已按新位置调整顺序',
  movedGap: '已移动。中间留出的空隙在成片里是黑场，可用「贴齐」消掉',
  gapOverlay: '空隙 · 成片里是黑场',
  playerError: '这条片子暂时取不到（链接可能过期了），点「刷新」换一份新地址',
  splitInGap: '播放头落在空隙上 —— 先把它挪到要切的位置',
  splitAtEdge: '播放头太靠近片段边缘了 —— 往里挪一点再切',
  diagnoseFailed: '检查没成功：',
  regenerate: '这一镜裁完也不够用，建议回「分镜创作」把这一镜重出一遍，而不是硬裁。',
  noRoot: '没有找到可保存的位置',
  saveFailed: '保存工程失败：',
  saveAsPrompt: '存成另一个工程，原来的工程不受影响。',
  saveAsTitle: '另存为',
  emptyName: '工程名不能为空',
  saveAsFailed: '另存为失败：',
  listFailed: '读不到工程列表：',
  projectGone: '这个工程文件不见了',
  projectBad: '工程文件有问题：',
  openFailed: '打开工程失败：',
  deleteTitle: '删除工程',
  deleteFailed: '删除工程失败：',
  unsavedTitle: '有改动未保存',
  unsavedGo: '不保存，继续',
  unsavedStay: '留在这里',
  pathsRefreshed: '素材地址已刷新',
  pathsFresh: '素材已经是最新的了',
  addFailed: '没能加入时间轴：',
  duplicateTitle: '有重复素材',
  duplicateGo: '仍要加入',
  exportFailed: '导出没成功：',
  exportPreparing: '正在准备渲染…',
  exportDone: '导出完成：',
  revealFailed: '打不开那个目录：',
} as const;

// ---- shared helpers -----------------------------------------------------------------------------

export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// ---- the clip panel's entries -------------------------------------------------------------------

/** The clip panel's transition length bound: the clip length clamped to [0.05, 0.5]. */
export function transitionBound(clip: EdlClip): number {
  return clamp(clipLength(clip), 0.05, 0.5);
}

/** A speed entry: clamped to [0.25, 4]; null for an empty or non-number entry. */
export function speedEntry(v: unknown): number | null {
  if (v === '' || v === null || v === undefined) return null;
  const n = typeof v === 'number' ? v : Number(v);
  if (!Number.isFinite(n)) return null;
  return clamp(n, 0.25, 4);
}
