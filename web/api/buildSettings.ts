// Build settings of the cloud client: those both ends read live in the shared package
// (@quorix/shared/buildSettings); this program's own version is the front end's.
import { version } from '../../package.json';

export {
  BUILD_ENV,
  BUILTIN_API_BASE,
  CAPTCHA_SCRIPT_URL,
  HANDSHAKE_PROTO,
  HKDF_INFO_LABEL,
  PROOF_TAG,
} from '@quorix/shared/buildSettings';

/**
 * This program's own version, the one shown everywhere and sent with the update check (a
 * service's `app_version` is not it). package.json holds the number; the native build reads it
 * from there too, so the log, the program information and the page name one version.
 */
export const APP_VERSION = `v${version}`;
