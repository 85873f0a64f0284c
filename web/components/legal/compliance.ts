// The terms the user must accept before using the application, and the operator records shown
// with them.
import { OPERATOR_CONTACT_EMAIL, OPERATOR_NAME, PLATFORM_NAME } from './productSettings';

export const COMPLIANCE_VERSION = 'v1.2';
export const COMPLIANCE_KEY = 'quorix_compliance_version';
export const LEGAL_DOCS_VERSION = 'v1.3';

export interface OperatorRecord {
  platform: string;
  operator: string;
  contactEmail: string;
  effectiveDate: string;
}

export const COMPLIANCE_OPERATOR: OperatorRecord = {
  platform: PLATFORM_NAME,
  operator: OPERATOR_NAME,
  contactEmail: OPERATOR_CONTACT_EMAIL,
  effectiveDate: '2026-09-12',
};

export const LEGAL_OPERATOR: OperatorRecord = {
  platform: PLATFORM_NAME,
  operator: OPERATOR_NAME,
  contactEmail: OPERATOR_CONTACT_EMAIL,
  effectiveDate: '2026-09-25',
};

export interface ComplianceClause {
  id: string;
  category: string;
  source: string;
  effective: string;
  summary: string;
}

export const COMPLIANCE_SUMMARY =
  `${OPERATOR_NAME}（以下简称“运营方”）通过${PLATFORM_NAME}向您提供 AI 辅助的短剧、故事、图片与视频创作服务。` +
  '为保障您的合法权益并遵守国家有关法律法规，请在使用前仔细阅读以下条款，特别是与内容标识、内容责任和个人信息相关的部分。';

export const COMPLIANCE_CLAUSES: readonly ComplianceClause[] = [
  {
    id: 'aigc-mark',
    category: '一、生成式人工智能服务（AIGC）内容标识',
    source: '《人工智能生成合成内容标识办法》《生成式人工智能服务管理暂行办法》',
    effective: '2025-09-01',
    summary:
      '平台生成的文本、图片、音频和视频均按规定添加显式标识与隐式标识。您在传播、发布生成内容时不得删除、篡改、伪造或隐匿这些标识，不得以任何方式将 AI 生成内容冒充为真实拍摄或真人创作。',
  },
  {
    id: 'ai-short-drama',
    category: '二、网络微短剧 / AI 短剧专项合规',
    source: '《关于进一步加强网络微短剧管理的通知》《网络视听节目内容审核通则》',
    effective: '2023-08-15',
    summary:
      '您通过平台创作的短剧在公开上线前，须按所在平台与主管部门的要求完成备案或审核。作品不得含有低俗、暴力、恐怖、迷信等违规内容，不得歪曲历史、丑化英雄人物，不得利用 AI 仿冒他人形象或声音。',
  },
  {
    id: 'algorithm-filing',
    category: '三、算法备案与安全评估',
    source: '《互联网信息服务算法推荐管理规定》《互联网信息服务深度合成管理规定》',
    effective: '2022-03-01',
    summary:
      '平台所使用的生成与合成算法已按规定履行备案和安全评估义务。您不得利用平台对模型进行逆向工程、批量抓取或绕过安全机制，不得利用生成能力制作、复制、发布、传播法律法规禁止的信息。',
  },
  {
    id: 'minor-protection',
    category: '四、未成年人保护',
    source: '《中华人民共和国未成年人保护法》《未成年人网络保护条例》',
    effective: '2021-06-01',
    summary:
      '平台面向成年人提供创作服务。未满十八周岁的用户应在监护人同意和指导下使用。任何人不得利用平台创作、传播可能影响未成年人身心健康的内容。',
  },
  {
    id: 'personal-info',
    category: '五、个人信息保护与数据安全',
    source: '《中华人民共和国个人信息保护法》《中华人民共和国数据安全法》',
    effective: '2021-11-01',
    summary:
      '运营方仅在实现服务所必需的范围内处理您的个人信息，并采取加密传输、访问控制等措施保障数据安全。您上传他人肖像、声音或个人信息前，应取得权利人的明确授权。',
  },
  {
    id: 'user-responsibility',
    category: '六、用户行为规范与责任',
    source: '《网络信息内容生态治理规定》《中华人民共和国网络安全法》',
    effective: '持续生效',
    summary:
      '您对输入平台的提示词、素材以及发布的生成内容承担相应责任。发现违法违规内容时，运营方有权采取删除内容、限制功能、暂停或终止服务等措施，并依法向主管部门报告。',
  },
  {
    id: 'copyright-disclaimer',
    category: '七、知识产权与免责声明',
    source: '《中华人民共和国著作权法》《中华人民共和国民法典》',
    effective: '持续生效',
    summary:
      '您应确保上传的小说、图片、音乐等素材不侵犯他人知识产权。AI 生成结果受模型能力限制，可能存在不准确或不完整之处，不构成任何专业意见；因您使用生成内容产生的纠纷，由您依法自行承担责任。',
  },
];

/** The terms count as read once the scroll position is within 8 pixels of the end. */
export function reachedScrollEnd(el: {
  scrollTop: number;
  clientHeight: number;
  scrollHeight: number;
}): boolean {
  return el.scrollTop + el.clientHeight >= el.scrollHeight - 8;
}
