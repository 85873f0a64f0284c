// The captcha of the SMS forms: its settings from the service, the sandboxed frame that hosts the
// vendor's script, and the messages between them. A verified captcha sends the code through
// `send`, whose answer goes back to the frame.
import { computed, onBeforeUnmount, onMounted, ref, type UnwrapNestedRefs } from 'vue';
import { feedback } from '@/composables/useFeedback';
import { fetchCaptchaConfig } from './authApi';
import { CAPTCHA_LOAD_FAILED, captchaFrameDoc, isFrameMessage, type PageMessage } from './captchaFrame';
import { CaptchaGuard, type CaptchaConfig } from './loginLogic';

export type CaptchaForm = 'sms' | 'register';

export function useCaptcha(send: (captchaParam: string) => Promise<boolean>) {
  const config = ref<CaptchaConfig | null>(null);
  const ready = ref(false);
  const readyFor = ref<{ form: CaptchaForm; scene: string } | null>(null);
  const warned = ref(false);
  const open = ref(false);
  const frame = ref<HTMLIFrameElement | null>(null);
  const frameLoaded = ref(false);
  const doc = captchaFrameDoc();
  let pendingInit: PageMessage | null = null;
  /** The form the captcha is being set up for. */
  let pendingForm: CaptchaForm = 'sms';
  const guard = new CaptchaGuard();

  const enabled = computed(() => !!config.value?.enabled && !!config.value?.sceneId);

  function post(m: PageMessage): void {
    frame.value?.contentWindow?.postMessage(m, '*');
  }

  function failed(logText: string, err?: unknown): void {
    ready.value = false;
    readyFor.value = null;
    open.value = false;
    console.warn(logText, err ?? '');
    if (!warned.value) {
      warned.value = true;
      feedback.toast('warning', '图形验证组件加载失败，请刷新页面重试');
    }
  }

  /** Loads the settings; a failure counts as no captcha. */
  async function loadConfig(): Promise<void> {
    try {
      config.value = await fetchCaptchaConfig();
    } catch (e) {
      console.warn('[captcha] 配置获取失败，按未启用处理：', e instanceof Error ? e.message : e);
      config.value = null;
    }
  }

  function init(form: string): void {
    if (!enabled.value || (form !== 'sms' && form !== 'register')) return;
    const scene = config.value?.sceneId ?? '';
    const r = readyFor.value;
    if (ready.value && r && r.form === form && r.scene === scene) return;
    ready.value = false;
    pendingForm = form;
    const msg: PageMessage = { type: 'init', sceneId: scene, prefix: config.value?.prefix ?? '' };
    if (frameLoaded.value) post(msg);
    else pendingInit = msg;
  }

  function onFrameLoad(): void {
    frameLoaded.value = true;
    if (pendingInit) {
      post(pendingInit);
      pendingInit = null;
    }
  }

  /** Opens the captcha; false (and a warning) while it is not ready. */
  function show(): boolean {
    if (!ready.value) {
      feedback.toast('warning', '图形验证组件未就绪，请稍后重试或刷新页面');
      return false;
    }
    open.value = true;
    post({ type: 'open' });
    return true;
  }

  function close(): void {
    open.value = false;
  }

  function setFrame(el: unknown): void {
    frame.value = el instanceof HTMLIFrameElement ? el : null;
  }

  function refresh(): void {
    post({ type: 'refresh' });
  }

  async function onMessage(ev: MessageEvent): Promise<void> {
    const f = frame.value;
    if (!f || ev.source !== f.contentWindow || !isFrameMessage(ev.data)) return;
    const m = ev.data;
    switch (m.type) {
      case 'ready':
        ready.value = true;
        readyFor.value = { form: pendingForm, scene: config.value?.sceneId ?? '' };
        warned.value = false;
        break;
      case 'load-error':
        failed('[captcha] ' + CAPTCHA_LOAD_FAILED);
        break;
      case 'unavailable':
        ready.value = false;
        console.warn('[captcha] initAliyunCaptcha 不可用（脚本未就绪）');
        break;
      case 'error':
        failed(
          '[captcha] ' +
            (m.code || m.message ? `${m.code ?? ''} ${m.message ?? ''}`.trim() : '验证码组件异常'),
        );
        break;
      case 'verify': {
        const param = typeof m.param === 'string' ? m.param : '';
        const okToSend = param !== '' && guard.admit(param, Date.now());
        const sent = okToSend ? await send(param) : false;
        post({ type: 'verify-result', id: Number(m.id), ok: sent });
        if (sent) open.value = false;
        break;
      }
      case 'closed':
        open.value = false;
        break;
    }
  }

  onMounted(() => window.addEventListener('message', onMessage));
  onBeforeUnmount(() => window.removeEventListener('message', onMessage));

  return { enabled, open, frame, doc, loadConfig, init, onFrameLoad, show, close, refresh, setFrame };
}

/** The state as the host sees it (through `reactive`). */
export type CaptchaState = UnwrapNestedRefs<ReturnType<typeof useCaptcha>>;
