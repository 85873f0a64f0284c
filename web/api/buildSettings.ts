// Build settings of the cloud client. The local stand-in service under tests/ reads this module
// too, so the two ends of the handshake always agree on the label and the tag.
import { version } from '../../package.json';

/**
 * This program's own version, the one shown everywhere and sent with the update check (a
 * service's `app_version` is not it). package.json holds the number; the native build reads it
 * from there too, so the log, the program information and the page name one version.
 */
export const APP_VERSION = `v${version}`;

/** The build tag: a custom API base is honoured only when it was saved under this tag. */
export const BUILD_ENV = 'production';

/** The production origin of the remote service. */
export const BUILTIN_API_BASE = 'https://api.lanchuanfang.com';

/** Handshake protocol version spoken by this client. */
export const HANDSHAKE_PROTO = 1;

/** HKDF-SHA256 info label of the session secret (17 ASCII characters). */
export const HKDF_INFO_LABEL = 'quorix-session-v1';

/** First line of the text the service's handshake proof is computed over (12 ASCII characters). */
export const PROOF_TAG = 'quorix-proof';

/** The one address the hosted captcha script is loaded from (run only inside an isolated frame). */
export const CAPTCHA_SCRIPT_URL = 'https://o.alicdn.com/captcha-frontend/aliyunCaptcha/AliyunCaptcha.js';
