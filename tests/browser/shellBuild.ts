// What the shell's browser tests set up in a page: its stored state, and the stand-in's sign-in controls.

import type { Page } from 'playwright-core';
import { controlHeaders, type StandinAddress } from '../standin/control';

export interface PageSetup {
  apiBase: string;
  /** Accepted terms version to store before the first load. */
  terms?: string;
  /** A chosen main line, so the first-run guide stays away. */
  mainline?: string;
}

/** Storage the application finds on its first load (top frame only; set once per context). */
export async function prepareStorage(page: Page, setup: PageSetup): Promise<void> {
  await page.addInitScript((s: PageSetup) => {
    if (window.top !== window) return;
    try {
      if (sessionStorage.getItem('__prepared')) return;
      sessionStorage.setItem('__prepared', '1');
      localStorage.setItem('quorix_api_base', s.apiBase);
      localStorage.setItem('quorix_api_base_env', 'production');
      if (s.terms) localStorage.setItem('quorix_compliance_version', s.terms);
      if (s.mainline) localStorage.setItem('quorix_onboarding_mainline', s.mainline);
    } catch {
      /* no storage in this frame */
    }
  }, setup);
}

/** Calls a control endpoint of the stand-in's sign-in module. */
export async function signinControl(
  { url, controlSecret }: StandinAddress,
  path: string,
  body?: unknown,
): Promise<unknown> {
  const res = await fetch(url + '/api/v1/standin/signin/' + path, {
    method: body === undefined ? 'GET' : 'POST',
    headers: controlHeaders(controlSecret),
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return ((await res.json()) as { data: unknown }).data;
}
