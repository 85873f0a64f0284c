// The three steps of the first-run guide and what each main line offers.

export type Mainline = 'novel' | 'shortdrama';

export interface OnboardingStep {
  id: 'mainline' | 'intro' | 'go';
  badge: string;
  title: string;
  body: string;
}

export const ONBOARDING_STEPS: readonly OnboardingStep[] = [
  {
    id: 'mainline',
    badge: '第 1 步 / 共 3 步',
    title: '选择你的创作主线',
    body: '平台的创作主线是「故事创作」：AI 陪跑把长篇写出来，再走剧情设定 → 分镜创作 → 出片。',
  },
  {
    id: 'intro',
    badge: '第 2 步 / 共 3 步',
    title: '了解核心功能',
    body: '完成主线选择后，将为您展示该主线的关键能力。',
  },
  {
    id: 'go',
    badge: '第 3 步 / 共 3 步',
    title: '进入工作台',
    body: '工作台已就绪，您可以选择立即进入，或先回到首页自由浏览。',
  },
];

export const ONBOARDING_OPTIONS: ReadonlyArray<{ value: Mainline; label: string; desc: string }> = [
  { value: 'novel', label: '故事创作', desc: 'AI 陪跑长篇写作，从大纲到章节逐字打磨。' },
];

export const ONBOARDING_FEATURES: Readonly<Record<Mainline, ReadonlyArray<{ title: string; desc: string }>>> =
  {
    novel: [
      { title: '树形书架', desc: '书 → 章节两级结构，支持展开折叠与字数统计。' },
      { title: 'AI 陪跑写作', desc: '大纲/续写/润色/扩写 4 个常用动作，LLM 驱动。' },
      { title: '语音输入', desc: '浏览器麦克风直接录入，搭配 LLM 自动清洗口语句式。' },
      { title: '改编就绪体检', desc: '逐章检查人名、场景、对话是否齐备。' },
    ],
    shortdrama: [
      { title: '一句话出片', desc: '输入一句话、选好生成引擎，直接出一条成片。' },
      { title: '主体 / 参考图', desc: '从素材库挑演员或商品图，出片里的人与物不跑偏。' },
      { title: '自定义分镜', desc: '要精修时展开分镜板，逐镜改画面与台词。' },
      { title: '图片生成', desc: '同一页签里也能单独出图，可作后续成片的参考。' },
    ],
  };
