// Prompts of the library's picture generation: character portraits in three views, asset
// pictures, their negative prompts, and the built-in look templates.

import { trimmedOf } from '@/domain/guards';

export type Gender = 'female' | 'male' | 'other';
export type PortraitViewKey = 'half' | 'full' | 'face';

export interface PortraitView {
  key: PortraitViewKey;
  label: string;
  primary: boolean;
  aspectRatio: string;
  clause: string;
}

export const PORTRAIT_VIEWS: readonly PortraitView[] = Object.freeze([
  {
    key: 'half',
    label: '半身定妆',
    primary: true,
    aspectRatio: '3:4',
    clause: '中景半身，正面看向镜头，表情自然，双手自然置于身前',
  },
  {
    key: 'full',
    label: '全身造型',
    primary: false,
    aspectRatio: '9:16',
    clause: '全身站姿，正面站立，双臂自然下垂，完整展示服装与鞋履，画面下缘留出地面',
  },
  {
    key: 'face',
    label: '面部特写',
    primary: false,
    aspectRatio: '1:1',
    clause: '面部大特写，约四分之三侧脸，五官与妆容发型细节清晰锐利，眼神有神',
  },
]);

export const extraPortraitViews: readonly PortraitViewKey[] = Object.freeze(['full', 'face']);

export function portraitView(key: unknown): PortraitView {
  return PORTRAIT_VIEWS.find((v) => v.key === key) ?? PORTRAIT_VIEWS[0]!;
}

export const characterStyleVersion = 'live-lite-v2';

const STYLISATION = [
  '三维数字人形象，以真实人脸结构、人体比例与骨骼体积为基准做明显的 CG 风格化处理',
  '五官按上述描述逐项落实（脸型 / 眉眼 / 鼻唇 / 肤色 / 发型 / 年龄感），保持角色辨识度，不得套用模板脸',
  '皮肤质感统一、光影偏数字感，不做毛孔级真实纹理、不做照片级光泽，同时不做卡通化与动画渲染',
].join('，');

export const PORTRAIT_NEGATIVE = [
  '变形，扭曲，多指，肢体错乱，文字，水印，logo，模糊，低清，过度磨皮，改变脸型',
  '低幼卡通化，Q版，玩具感，橡皮泥质感，塑料感',
  '卡通，插画，动漫，二次元，平面插画，水彩，油画风格，笔触，赛璐璐',
  '三维动画风格，动画电影角色感，CG 卡通渲染，皮克斯风，迪士尼风，游戏原画',
  '真人实拍照片，写真照片，人像摄影，影视剧照，高清人脸照片，照片级写实，摄影级皮肤纹理，毛孔特写',
].join('，');

export const ASSET_NEGATIVE = '文字，乱码，水印，多余手指，变形，模糊，低清，杂乱背景';

const GENDER_WORDS: Record<string, string> = { female: '女性', male: '男性' };

export function cleanLook(look: unknown): string {
  return trimmedOf(look)
    .replace(/超写实|极致写实|高度写实|照片级写实|写实摄影|人像摄影|毛孔细节/g, 'CG 数字质感')
    .replace(/真人实拍|实拍质感/g, 'CG 数字角色质感');
}

export interface PortraitContext {
  genre?: string;
  era?: string;
  look?: string;
}

export function buildPortraitPrompt(
  variant: { name?: string; style?: string; lookTag?: string },
  gender: Gender | string,
  view: PortraitViewKey | string = 'half',
  context: PortraitContext = {},
): string {
  const name = trimmedOf(variant?.name);
  const era = trimmedOf(context?.era);
  const genre = trimmedOf(context?.genre);
  const lookTag = trimmedOf(variant?.lookTag);
  const persona = [
    `影视定妆照：${name ? `角色「${name}」，` : ''}${GENDER_WORDS[gender] ?? '中性'}角色，${trimmedOf(variant?.style)}`,
    era ? `${era}年代背景，服饰发型严格符合${era}，不得出现其他年代的服装` : '',
    genre ? `${genre}题材` : '',
    cleanLook(context?.look),
    lookTag ? `${lookTag}气质` : '',
  ]
    .filter(Boolean)
    .join('，');
  return [
    persona.trim(),
    portraitView(view).clause,
    '纯色背景，柔和布光',
    STYLISATION,
    '服装与妆发按上述要求重新设计',
  ]
    .filter(Boolean)
    .join('，');
}

const ASSET_PREFIXES: Record<string, string> = {
  product: '商品图：',
  logo: '品牌标志设计：',
  brand: '品牌视觉素材：',
  scene: '场景图：',
};

export function buildAssetPrompt(
  kind: string,
  description: string,
  context: { era?: string; look?: string } = {},
): string {
  const era = trimmedOf(context?.era);
  const parts = [
    trimmedOf(description),
    era ? `${era}背景，建筑与器物符合${era}，不得出现其他年代的建筑与陈设` : '',
    kind === 'scene' ? trimmedOf(context?.look) : '',
    '构图干净，主体突出，高清质感',
  ].filter(Boolean);
  return (ASSET_PREFIXES[kind] ?? '') + parts.join('，');
}

export interface PersonaVariant {
  name: string;
  style: string;
  ageRange: string;
  lookTag: string;
  status: 'idle';
}

const tpl = (name: string, style: string, ageRange: string, lookTag: string): PersonaVariant => ({
  name,
  style,
  ageRange,
  lookTag,
  status: 'idle',
});

export const LOOK_TEMPLATES: Readonly<Record<Gender, readonly PersonaVariant[]>> = Object.freeze({
  female: [
    tpl('苏晚', '职场精英，西装外套，干练低马尾，冷白皮', '26-34', '职场精英'),
    tpl('林绾', '温柔邻家，针织开衫，微卷长发，暖调妆容', '22-30', '温柔邻家'),
    tpl('顾倾城', '飒爽御姐，皮衣红唇，高马尾，气场全开', '25-33', '飒爽御姐'),
    tpl('沈知意', '清冷学霸，衬衫眼镜，黑长直，素净妆感', '20-28', '清冷学霸'),
  ],
  male: [
    tpl('陆沉', '冷面总裁，深色西装，剑眉星目，硬朗轮廓', '28-38', '冷面总裁'),
    tpl('许星辰', '阳光少年，浅色卫衣，笑容干净，少年感', '20-27', '阳光少年'),
    tpl('沈砚', '儒雅绅士，衬衫马甲，金丝眼镜，温润气质', '26-35', '儒雅绅士'),
    tpl('顾北辰', '硬汉型男，工装夹克，寸头利落，粗犷眉宇', '28-40', '硬汉型男'),
  ],
  other: [
    tpl('云澜', '中性英气，短发利落，简约黑白配', '22-32', '中性英气'),
    tpl('黎星', '温柔中带飒，微卷中发，莫兰迪色系穿搭', '22-32', '温柔飒爽'),
    tpl('星野', '未来感，银灰发色，机能风外套', '20-30', '未来机能'),
    tpl('江晚', '复古文艺，贝雷帽，格纹大衣，胶片质感', '24-34', '复古文艺'),
  ],
});

export function personaMessages(gender: Gender | string, photoDesc: string, styleHint: string, n: number) {
  const system = [
    `你是短剧选角导演。用户会提供一张本人照片的文字描述和期望方向，请产出 ${n} 个差异化的屏幕形象方案：基于照片里本人的真实底子做妆造/穿搭/气质设计，让本人能以不同人设出演不同短剧。`,
    '规则：',
    `- 每个方案一个明确的气质方向（lookTag，4字以内），${n} 个方案方向必须明显不同`,
    '- style 是可执行的妆造描述（发型/服装/妆容/气质，15-30字），要贴合照片描述的本人条件，不改变性别',
    '- name 用适合短剧的角色名',
    '严格只输出 JSON 数组，不要解释。元素结构：',
    JSON.stringify({ name: '角色名', style: '妆造描述', ageRange: '如26-34', lookTag: '气质方向' }),
  ].join('\n');
  const genderWord = gender === 'female' ? '女' : gender === 'male' ? '男' : '中性';
  const user = [
    `【性别】${genderWord}`,
    `【本人照片描述】${trimmedOf(photoDesc) || '未提供'}`,
    `【期望方向】${trimmedOf(styleHint) || '不限，给出多个差异方向'}`,
    `输出 ${n} 个形象方案。`,
  ].join('\n');
  return [
    { role: 'system' as const, content: system },
    { role: 'user' as const, content: user },
  ];
}
