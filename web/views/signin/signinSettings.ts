// Where the sign-in frames of each QR channel may come from. The authorisation pages the service
// hands out are shown in a frame (or opened in the browser) only over https and only from these
// hosts; anything else is shown as a plain QR code of the address.

export const WECHAT_AUTH_HOSTS: readonly string[] = ['open.weixin.qq.com'];
export const ALIPAY_AUTH_HOSTS: readonly string[] = ['openauth.alipay.com', 'auth.alipay.com'];

/** Sandbox of the authorisation frames: no top-level navigation. */
export const AUTH_FRAME_SANDBOX = 'allow-scripts allow-same-origin allow-forms allow-popups';

/** Layout of Alipay's authorisation page: its size and where its QR code sits on it. */
export const ALIPAY_PAGE = { width: 600, height: 700, qrSize: 136, qrLeft: 232, qrTop: 225 } as const;
export const ALIPAY_KICK_DELAY_MS = 2_500;
export const ALIPAY_MAX_KICKS = 2;
