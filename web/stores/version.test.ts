// One version for the program: package.json names it, and every place that shows or sends it
// follows (the native side's agreement is checked by its own tests).
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import type { Plugin } from 'vite';
import { APP_VERSION } from '@/api/buildSettings';
import viteConfig from '../../vite.config';
import { defaultAppConfig } from './appDefaults';

const root = new URL('../../', import.meta.url);
const packageVersion = JSON.parse(readFileSync(new URL('package.json', root), 'utf8')).version as string;

describe('the program version', () => {
  it('is package.json’s in the page, the built-in configuration and the entry page’s title', async () => {
    expect(APP_VERSION).toBe(`v${packageVersion}`);
    expect(defaultAppConfig().app_version).toBe(APP_VERSION);
    const plugin = (viteConfig.plugins ?? [])
      .flat()
      .find((p) => (p as Plugin)?.name === 'app-version') as Plugin;
    const transform = plugin.transformIndexHtml as (html: string) => string;
    const html = transform(readFileSync(new URL('web/index.html', root), 'utf8'));
    expect(html).toContain(`<title>澜川坊 · AI 短剧智能体 v${packageVersion}</title>`);
    expect(html).not.toContain('%APP_VERSION%');
  });

  it('is the one the built-in configuration file names (the native build also sets it from package.json)', () => {
    const config = JSON.parse(readFileSync(new URL('config/app_config.json', root), 'utf8'));
    expect(config.version).toBe(packageVersion);
    expect(config.windows[0].title).toBe(`澜川坊 · AI 短剧智能体 v${packageVersion}`);
  });
});
