// The user agreement and the privacy policy. A run enclosed in double asterisks is shown bold.
import { LEGAL_DOCS_VERSION, LEGAL_OPERATOR } from './compliance';

export interface LegalSection {
  id: string;
  heading: string;
  paragraphs: string[];
  bullets?: string[];
}

export type LegalDocId = 'terms' | 'privacy';

export interface LegalDoc {
  id: LegalDocId;
  shortTitle: string;
  title: string;
  subtitle: string;
  version: string;
  effectiveDate: string;
  sections: LegalSection[];
}

const op = LEGAL_OPERATOR.operator;
const mail = LEGAL_OPERATOR.contactEmail;

export const TERMS_DOC: LegalDoc = {
  id: 'terms',
  shortTitle: '用户协议',
  title: '用户服务协议',
  subtitle: '本协议是您与平台运营方之间就使用本平台服务所订立的有效契约。',
  version: LEGAL_DOCS_VERSION,
  effectiveDate: LEGAL_OPERATOR.effectiveDate,
  sections: [
    {
      id: 'terms-accept',
      heading: '一、协议的接受与变更',
      paragraphs: [
        `您在登录、注册或使用本平台任一服务前，应仔细阅读本协议全部内容。**您点击同意或实际使用服务，即视为您已接受本协议。**`,
        `${op}可能根据法律法规或业务变化修订本协议，修订后的协议将在平台内公布并注明版本号与生效日期；您继续使用服务即视为接受修订后的协议。`,
      ],
    },
    {
      id: 'terms-service',
      heading: '二、服务内容与账号',
      paragraphs: [
        '平台提供 AI 辅助的小说创作、剧情设定、分镜、视频生成、剪辑与作品交易等服务，具体以平台实际提供的功能为准。',
      ],
      bullets: [
        '您应使用本人真实有效的手机号注册，并妥善保管账号与验证码；',
        '**账号仅限您本人使用，不得出借、转让或出售；**',
        '因您保管不善导致的账号被盗或损失，由您自行承担。',
      ],
    },
    {
      id: 'terms-aigc-ownership',
      heading: '三、用户生成内容与 AI 生成内容的权利归属',
      paragraphs: [
        '您输入的文字、上传的素材，其权利仍归您或原权利人所有。在法律允许的范围内，您利用平台生成的内容由您享有相应权益，但您须确保创作过程不侵犯任何第三方权利。',
        '为提供和改进服务，您授予运营方在服务范围内存储、处理和展示上述内容的非独占许可。',
      ],
    },
    {
      id: 'terms-aigc-declare',
      heading: '四、您对内容来源的声明义务',
      paragraphs: [
        '您在投稿、发布或出售作品时，**应如实声明作品中使用 AI 工具生成或辅助生成的部分**，不得删除平台添加的 AI 内容标识。',
      ],
    },
    {
      id: 'terms-submit',
      heading: '五、作品投稿、审核与著作权转让',
      paragraphs: [
        '您向作品市场投稿的作品须经平台审核，审核通过后方可上架。作品成交后，约定范围内的著作权按交易规则转让给购买方。',
        '作品的收益分成以积分形式计入您的创作者收益账户，具体比例以交易页面公示为准。',
      ],
    },
    {
      id: 'terms-credits',
      heading: '六、积分、虚拟权益与结算',
      paragraphs: [
        '**积分是平台内的虚拟权益凭证，不是货币，不可兑换为法定货币或在平台外流通。**积分分为三类：',
      ],
      bullets: [
        '付费积分：您通过充值获得；',
        '赠送积分：平台通过活动、邀请等方式赠送；',
        '创作者收益积分：您出售作品获得，可按规则申请结算。',
      ],
    },
    {
      id: 'terms-credits-notice',
      heading: '七、赠送积分的有效期与提醒',
      paragraphs: [
        '赠送积分设有有效期，过期自动失效。平台将在到期前 **30 天**和 **7 天**通过站内消息提醒您。',
      ],
    },
    {
      id: 'terms-conduct',
      heading: '八、用户行为规范',
      paragraphs: ['您不得利用平台从事下列行为：'],
      bullets: [
        '制作、传播违反法律法规或公序良俗的内容；',
        '未经授权使用他人肖像、声音、作品或个人信息；',
        '以技术手段干扰平台运行、批量注册账号或恶意刷取积分。',
      ],
    },
    {
      id: 'terms-breach',
      heading: '九、违规处理',
      paragraphs: [
        '对违反本协议的行为，运营方有权视情节采取警告、删除内容、冻结积分、限制功能、封禁账号等措施，并保留依法追究责任的权利。',
      ],
    },
    {
      id: 'terms-cancel',
      heading: '十、账号注销与数据处置',
      paragraphs: [
        '您可在「系统设置」中申请注销账号。注销后，账号内未使用的积分与权益将被清除，**且无法恢复**；法律法规要求保存的信息将在规定期限内保存后删除。',
      ],
    },
    {
      id: 'terms-disclaimer',
      heading: '十一、免责声明与责任限制',
      paragraphs: [
        'AI 生成内容受模型能力所限，可能不准确或不完整。对因不可抗力、网络故障或第三方服务异常造成的服务中断，运营方在法律允许的范围内不承担责任。',
      ],
    },
    {
      id: 'terms-law',
      heading: '十二、法律适用与争议解决',
      paragraphs: [
        `本协议适用中华人民共和国法律。因本协议产生的争议，双方应友好协商；协商不成的，任何一方可向${op}所在地有管辖权的人民法院提起诉讼。`,
      ],
    },
  ],
};

export const PRIVACY_DOC: LegalDoc = {
  id: 'privacy',
  shortTitle: '隐私政策',
  title: '隐私政策',
  subtitle: '我们深知个人信息对您的重要性，并将严格依照法律法规保护您的个人信息安全。',
  version: LEGAL_DOCS_VERSION,
  effectiveDate: LEGAL_OPERATOR.effectiveDate,
  sections: [
    {
      id: 'privacy-intro',
      heading: '一、引言与适用范围',
      paragraphs: [
        `本政策适用于${op}通过本平台（含桌面客户端与网页版）向您提供的全部服务，说明我们如何收集、使用、存储和保护您的个人信息。`,
      ],
    },
    {
      id: 'privacy-collect',
      heading: '二、我们收集哪些信息',
      paragraphs: ['为提供服务，我们会收集以下信息：'],
      bullets: [
        '账号信息：手机号、昵称、头像；',
        '创作内容：您输入的文本、上传的图片与音频、生成的作品；',
        '设备与运行信息：设备型号、操作系统版本、应用版本与错误日志；',
        '交易信息：充值、消费与结算记录；',
        '**本地工作区数据保存在您自己的电脑上，我们不会主动收集。**',
      ],
    },
    {
      id: 'privacy-use',
      heading: '三、我们如何使用信息',
      paragraphs: [
        '我们使用上述信息用于账号登录、内容生成、积分结算、安全风控与服务改进，**不会将您的创作内容用于与服务无关的用途**。',
      ],
    },
    {
      id: 'privacy-share',
      heading: '四、信息的对外提供',
      paragraphs: ['除法律法规另有规定或取得您的单独同意外，我们不会向第三方提供您的个人信息。'],
    },
    {
      id: 'privacy-store',
      heading: '五、信息的存储与安全',
      paragraphs: [
        '您的个人信息存储在中华人民共和国境内的服务器上，我们采用加密传输、请求签名与访问控制等措施保护数据安全。',
      ],
    },
    {
      id: 'privacy-rights',
      heading: '六、您的权利',
      paragraphs: [
        '您有权查阅、更正、删除您的个人信息，撤回授权同意，以及注销账号。您可通过「个人中心」「系统设置」或联系我们行使上述权利。',
      ],
    },
    {
      id: 'privacy-minor',
      heading: '七、未成年人保护',
      paragraphs: [
        '**未满十四周岁的未成年人须在监护人同意下使用本服务。**如发现在未取得监护人同意的情况下收集了儿童个人信息，我们会尽快删除。',
      ],
    },
    {
      id: 'privacy-third',
      heading: '八、第三方服务与人工智能模型',
      paragraphs: [
        '为完成内容生成、支付与登录，我们会在必要范围内调用第三方模型服务、支付渠道和授权登录服务，并要求其按照不低于本政策的标准保护您的信息。',
      ],
    },
    {
      id: 'privacy-update',
      heading: '九、本政策的更新',
      paragraphs: [
        '本政策更新时，我们会在平台内公布新版本并注明生效日期；重大变更将以弹窗等显著方式提示您。',
      ],
    },
    {
      id: 'privacy-contact',
      heading: '十、联系我们',
      paragraphs: [
        `如您对本政策有任何疑问，可发送邮件至 ${mail} 联系${op}，我们将在 **十五个工作日** 内答复。`,
      ],
    },
  ],
};

export const LEGAL_DOCS: readonly LegalDoc[] = [TERMS_DOC, PRIVACY_DOC];

/** `privacy` gives the privacy policy; anything else the user agreement. */
export function legalDocById(id: string | null | undefined): LegalDoc {
  return id === 'privacy' ? PRIVACY_DOC : TERMS_DOC;
}
