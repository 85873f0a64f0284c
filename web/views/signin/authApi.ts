// Endpoint functions of the sign-in flow. The calls whose failure the page shows on its own lines
// (the code request, the tickets and their status) are silent.
import { apiGet, apiPost } from '@/api';
import type { CaptchaConfig, QrChannelKey, QrTicket, QrTicketState } from './loginLogic';

export function fetchCaptchaConfig(): Promise<CaptchaConfig> {
  return apiGet<CaptchaConfig>('/api/v1/auth/captcha/config');
}

export function sendSmsCode(phone: string, captchaVerifyParam?: string): Promise<unknown> {
  const body = captchaVerifyParam ? { phone, captchaVerifyParam } : { phone };
  return apiPost('/api/v1/auth/sms-code', body, { silent: true });
}

export function fetchQrTicket(channel: QrChannelKey): Promise<QrTicket> {
  return apiGet<QrTicket>(`/api/v1/auth/${channel}/qrcode`, { silent: true });
}

export function checkQrTicket(channel: QrChannelKey, ticket: string): Promise<QrTicketState> {
  return apiGet<QrTicketState>(`/api/v1/auth/${channel}/check/${encodeURIComponent(ticket)}`, {
    silent: true,
  });
}

export function confirmQrTicket(
  channel: QrChannelKey,
  ticket: string,
  nickname: string,
  inviteCode: string,
): Promise<unknown> {
  return apiPost(
    `/api/v1/auth/${channel}/confirm`,
    inviteCode ? { ticket, nickname, inviteCode } : { ticket, nickname },
    { silent: true },
  );
}
