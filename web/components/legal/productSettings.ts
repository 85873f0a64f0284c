// Product content and settings supplied with the product: the operator of the service, its contact
// mailbox and the two government filing lookup sites opened from the footer.

export const OPERATOR_NAME = '澜川坊网络科技有限公司';
export const OPERATOR_CONTACT_EMAIL = 'legal@lanchuanfang.com';
export const PLATFORM_NAME = '澜川坊 AI 短剧智能体';

/** Lookup site of the ICP filing (Ministry of Industry and Information Technology). */
export const ICP_LOOKUP_URL = 'https://beian.miit.gov.cn/';
/** Lookup site of the public-security network filing. */
export const POLICE_LOOKUP_URL = 'https://beian.mps.gov.cn/';
