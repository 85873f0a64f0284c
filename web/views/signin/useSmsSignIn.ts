// The SMS sign-in and registration forms and the demo account: the code request with its resend
// count-down, the sign-in with its lock-out count-down, and the form's one error line. The calls
// are silent: their failures are shown on that line.
import { computed, reactive } from 'vue';
import { feedback } from '@/composables/useFeedback';
import { ApiError } from '@/api';
import { useAction } from '@/composables/useAction';
import { useCountdown } from '@/composables/useCountdown';
import { useUserStore } from '@/stores/user';
import { sendSmsCode } from './authApi';
import {
  isValidCode,
  isValidPhone,
  lockLine,
  lockSeconds,
  SMS_RESEND_S,
  smsNickname,
  smsRetryWait,
  TICK_MS,
} from './loginLogic';

export interface SmsSignInOptions {
  /** The captcha in force: asked to open before a code is sent; told to refresh after 4025. */
  captcha(): { enabled: boolean; show(): boolean; refresh(): void } | null;
  signedIn(): void;
}

export function useSmsSignIn(options: SmsSignInOptions) {
  const user = useUserStore();
  const form = reactive({ phone: '', code: '', nickname: '', inviteCode: '' });
  const resend = useCountdown(TICK_MS);
  const lock = useCountdown(TICK_MS);
  const sending = useAction();
  const signing = useAction();

  const phoneOk = computed(() => isValidPhone(form.phone));
  const locked = computed(() => lock.left.value > 0);
  const errorLine = computed(() =>
    locked.value ? lockLine(lock.left.value) : signing.error.value || sending.error.value,
  );

  /** Sends a code; true when the service accepted the request. */
  async function sendCode(captchaParam?: string): Promise<boolean> {
    if (!phoneOk.value) {
      feedback.toast('warning', '请输入正确的 11 位手机号', { grouping: true });
      return false;
    }
    if (resend.left.value > 0) return false;
    signing.error.value = '';
    const sent = await sending.run(
      async () => {
        await sendSmsCode(form.phone.trim(), captchaParam);
        return true;
      },
      {
        silent: true,
        fallback: '验证码发送失败',
        onError: (e) => {
          if (e instanceof ApiError && e.code === 4291) resend.start(smsRetryWait(e.retryAfterSec));
          if (e instanceof ApiError && e.code === 4025) options.captcha()?.refresh();
        },
      },
    );
    if (sent) resend.start(SMS_RESEND_S);
    return sent === true;
  }

  function onGetCode(): void {
    if (resend.left.value > 0 || !phoneOk.value) return;
    const captcha = options.captcha();
    if (captcha?.enabled) {
      captcha.show();
      return;
    }
    void sendCode();
  }

  async function signIn(nickname: string): Promise<void> {
    sending.error.value = '';
    const done = await signing.run(
      async () => {
        await user.gatewayLogin(
          {
            method: 'SMS',
            phone: form.phone.trim(),
            code: form.code.trim(),
            nickname,
            inviteCode: form.inviteCode.trim() || undefined,
          },
          { silent: true },
        );
        return true;
      },
      {
        silent: true,
        fallback: '登录失败，请稍后重试',
        onError: (e) => {
          if (e instanceof ApiError && e.code === 4024) lock.start(lockSeconds(e.retryAfterSec));
        },
      },
    );
    if (done) options.signedIn();
  }

  function checkForm(): boolean {
    if (!phoneOk.value) {
      feedback.toast('warning', '请输入正确的 11 位手机号');
      return false;
    }
    if (!isValidCode(form.code)) {
      feedback.toast('warning', '请输入 6 位验证码');
      return false;
    }
    return true;
  }

  function onSmsLogin(): void {
    if (locked.value || !checkForm()) return;
    void signIn(smsNickname(form.phone));
  }

  function onRegister(): void {
    if (locked.value || !checkForm()) return;
    const nick = form.nickname.trim();
    if (!nick) {
      feedback.toast('warning', '请输入昵称');
      return;
    }
    void signIn(nick);
  }

  async function onDemo(): Promise<void> {
    sending.error.value = '';
    const done = await signing.run(
      async () => {
        await user.demoLogin({ silent: true });
        return true;
      },
      { silent: true, fallback: '演示账户登录失败，请稍后重试' },
    );
    if (done) options.signedIn();
  }

  return reactive({
    form,
    resendLeft: resend.left,
    lockLeft: lock.left,
    busy: signing.busy,
    phoneOk,
    locked,
    errorLine,
    sendCode,
    onGetCode,
    onSmsLogin,
    onRegister,
    onDemo,
  });
}

export type SmsSignInState = ReturnType<typeof useSmsSignIn>;
