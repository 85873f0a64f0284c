// Endpoint functions of the sign-in flow.
import { apiGet, apiPost } from '@/api';
import type { CaptchaConfig, QrChannelKey, QrTicket, QrTicketState } from './loginLogic';

export function fetchCaptchaConfig(): Promise<CaptchaConfig> {
  return apiGet<CaptchaConfig>('/api/v1/auth/captcha/config');
}

export function sendSmsCode(phone: string, captchaVerifyParam?: string): Promise<unknown> {
  const body = captchaVerifyParam ? { phone, captchaVerifyParam } : { phone };
  return apiPost('/api/v1/auth/sms-code', body);
}

export function fetchQrTicket(channel: QrChannelKey): Promise<QrTicket> {
  return apiGet<QrTicket>(`/api/v1/auth/${channel}/qrcode`);
}

export function checkQrTicket(channel: QrChannelKey, ticket: string): Promise<QrTicketState> {
  return apiGet<QrTicketState>(`/api/v1/auth/${channel}/check/${encodeURIComponent(ticket)}`);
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
  );
}
