// The service's result codes: each code's kind of failure and its default message, as both
// ends read them (the front end's ApiError, the local service's failure answers).

export type ApiErrorKind =
  | 'success'
  | 'param'
  | 'auth'
  | 'signature'
  | 'credits'
  | 'sms'
  | 'locked'
  | 'permission'
  | 'not_found'
  | 'conflict'
  | 'rate'
  | 'server'
  | 'upstream'
  | 'maintenance'
  | 'pricing'
  | 'timeout'
  | 'network'
  | 'unknown';

export const API_CODES: Readonly<Record<number, readonly [ApiErrorKind, string]>> = {
  0: ['success', '操作成功'],
  4000: ['param', '请求参数有误'],
  4001: ['param', '操作不符合业务规则'],
  4010: ['auth', '请先登录'],
  4011: ['auth', '登录已过期，请重新登录'],
  4012: ['auth', '会话异常，请重新登录'],
  4013: ['auth', '账号已在别处登录'],
  4014: ['signature', '请求时戳超出允许范围'],
  4015: ['signature', '请求被拒绝（疑似重放）'],
  4016: ['signature', '请求签名校验失败，请刷新页面重试'],
  4018: ['signature', '会话密钥已过期，正在重新协商，请稍后重试'],
  4021: ['credits', '积分不足，请充值'],
  4022: ['credits', '积分已冻结'],
  4023: ['sms', '验证码错误或已过期'],
  4024: ['locked', '尝试次数过多，账号已被临时锁定，请稍后再试'],
  4030: ['permission', '权限不足'],
  4031: ['permission', '无权操作该资源'],
  4040: ['not_found', '资源不存在'],
  4050: ['unknown', '请求方式错误'],
  4090: ['conflict', '资源已存在'],
  4091: ['conflict', '订单状态冲突，请刷新后重试'],
  4220: ['unknown', '操作不满足业务规则'],
  4290: ['rate', '请求过于频繁，请稍后再试'],
  4291: ['rate', '请稍后再获取验证码'],
  5000: ['server', '服务异常，请稍后重试'],
  5001: ['server', '数据操作失败'],
  5002: ['server', '本地保存失败'],
  5020: ['upstream', '后端服务不可达'],
  5021: ['upstream', '后端服务异常'],
  5022: ['upstream', '云端生成服务异常，请重试（服务端若有更具体原因会覆盖本提示）'],
  5023: ['upstream', 'AI 服务异常，请重试'],
  5030: ['maintenance', '服务维护中，请稍后再来'],
  5031: ['pricing', '该型号暂未定价，本次已拒绝（未扣积分）'],
  5032: ['pricing', '该上游暂不可用，本次已拒绝（未扣积分）'],
  5040: ['timeout', '服务超时，请重试'],
};

export function kindOfCode(code: number | undefined): ApiErrorKind {
  if (code === undefined) return 'unknown';
  return API_CODES[code]?.[0] ?? 'unknown';
}

/** The default message of a code, or the empty text for codes outside the table. */
export function defaultMessageOf(code: number | undefined): string {
  if (code === undefined) return '';
  return API_CODES[code]?.[1] ?? '';
}
