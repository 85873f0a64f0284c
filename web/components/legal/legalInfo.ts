// Texts of the registration and copyright footer.

export interface FooterConfig {
  copyright?: string;
  company_name?: string;
  company_short?: string;
  icp_number?: string;
  police_number?: string;
}

/** The copyright line; the compact form puts the short company name in place of the full one. */
export function footerCopyright(cfg: FooterConfig, compact: boolean): string {
  const text = cfg.copyright ?? '';
  const full = cfg.company_name ?? '';
  const short = cfg.company_short ?? '';
  if (compact && full && short && text.includes(full)) return text.replace(full, short);
  return text;
}

export function footerNumbers(cfg: FooterConfig): { police: string; icp: string } {
  return { police: (cfg.police_number ?? '').trim(), icp: (cfg.icp_number ?? '').trim() };
}
