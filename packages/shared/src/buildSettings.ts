// Build settings of the cloud client, read by both ends: the front end, and the local service
// (so that the two ends of the handshake always agree on the label and the tag). The native
// build reads BUILTIN_API_BASE from this file (CMakeLists.txt), and so does run.sh
// (scripts/local-service.sh): keep it on one line as it stands.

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
