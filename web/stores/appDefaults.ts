// The built-in application configuration and dictionaries, over which the service's values are laid.
import { APP_VERSION } from '../api/buildSettings';

export type AppConfig = Record<string, string>;

export interface ProductVideoType {
  key: string;
  label: string;
  desc: string;
}

export interface AssetTypeEntry {
  key: string;
  label: string;
}

export interface AppDictionaries {
  dramaGenre: string[];
  stylePreset: string[];
  productCategory: string[];
  productVideoType: ProductVideoType[];
  productStyle: string[];
  platform: string[];
  assetType: AssetTypeEntry[];
  [extra: string]: unknown;
}

export const DRAMA_GENRES: readonly string[] = Object.freeze([
  '都市',
  '职场',
  '逆袭',
  '甜宠',
  '家庭',
  '古装',
  '宫斗',
  '玄幻',
  '仙侠',
  '武侠',
  '校园',
  '青春',
  '悬疑',
  '犯罪',
  '谍战',
  '惊悚',
  '科幻',
  '末世',
  '年代',
  '乡村',
]);

export function defaultAppConfig(): AppConfig {
  return {
    app_title: '澜川坊 · AI 短剧智能体',
    doc_title_suffix: '澜川坊 AI 短剧',
    brand_name: '澜川坊',
    brand_sub: 'AI 短剧智能体',
    login_title: '澜川坊 AI 短剧智能体',
    home_welcome: '欢迎使用澜川坊 AI 短剧智能体，从这里开始您的创作。',
    app_version: APP_VERSION,
    // The maker's notice, names and registration numbers come from the service.
    copyright: '© 澜川坊',
    company_name: '澜川坊',
    company_short: '澜川坊',
    icp_number: '',
    police_number: '',
  };
}

export function defaultAppDictionaries(): AppDictionaries {
  return {
    dramaGenre: [...DRAMA_GENRES],
    stylePreset: [
      '电影感',
      '动漫',
      '写实',
      '复古',
      '赛博朋克',
      '水墨',
      '国潮',
      '港片',
      '日系清新',
      '欧美大片',
      '暗黑哥特',
      '油画质感',
      '3D渲染',
      '黑白胶片',
    ],
    productCategory: [
      '服饰鞋包',
      '美妆个护',
      '食品饮料',
      '3C数码',
      '家居日用',
      '母婴玩具',
      '珠宝配饰',
      '运动户外',
      '其他',
    ],
    productVideoType: [
      { key: 'showcase', label: '产品展示', desc: '转台/特写/质感大片，突出商品本体' },
      { key: 'scenario', label: '场景演绎', desc: '生活场景剧情化，先痛点后产品' },
      { key: 'unbox', label: '开箱种草', desc: '开箱过程 + 试用心得，真实感强' },
      { key: 'talk', label: '口播推荐', desc: '真人/数字人口播，直击转化' },
    ],
    productStyle: [
      '纯白棚拍',
      '生活实拍',
      '高级质感',
      '快节奏卡点',
      '测评风',
      '日系清新',
      '暗调高级',
      '街头潮酷',
      '暖调治愈',
      '复古胶片',
    ],
    platform: ['抖音', '快手', '视频号', '小红书'],
    assetType: [
      { key: 'product', label: '商品图' },
      { key: 'logo', label: '品牌标识' },
      { key: 'brand', label: '品牌色卡' },
      { key: 'scene', label: '场景图' },
      { key: 'copy', label: '文案' },
    ],
  };
}
