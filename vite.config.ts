import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import ElementPlus from 'unplugin-element-plus/vite';
import { fileURLToPath } from 'node:url';

const webRoot = fileURLToPath(new URL('./web', import.meta.url));

export default defineConfig({
  root: webRoot,
  base: '/',
  publicDir: 'public',
  // Element Plus is imported per component (`import { ElButton } from 'element-plus'`); the plugin
  // adds the style sheet of each component so imported, and nothing of the rest of the kit. Not
  // under Vitest: its unit tests load the kit as plain Node modules, which cannot import CSS
  // (the browser tests build the front end for real, with the plugin).
  plugins: [vue(), { ...ElementPlus({}), apply: (_config, env) => env.mode !== 'test' }],
  resolve: {
    alias: { '@': webRoot },
  },
  build: {
    outDir: fileURLToPath(new URL('./dist', import.meta.url)),
    emptyOutDir: true,
    chunkSizeWarningLimit: 4096,
  },
  test: {
    root: fileURLToPath(new URL('.', import.meta.url)),
    include: ['web/**/*.test.ts', 'tests/**/*.test.ts'],
    environment: 'node',
    testTimeout: 20000,
    // Set-up hooks start services, browsers and windows; on a busy machine that takes a while.
    hookTimeout: 60000,
  },
});
