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
    environment: 'node',
    // Limits that only catch a hang. A test that imports its modules afresh pays for their
    // transform, and set-up hooks start services, browsers and windows; beside the other lanes of
    // the test run on a busy machine, that has taken more than 20 s.
    testTimeout: 60000,
    hookTimeout: 60000,
    // expect.poll waits for a page or a window to catch up (a clip cached, a price answered); its
    // default second is too short for a busy machine.
    expect: { poll: { timeout: 15000 } },
    // The tests by kind; their files share one pool, so the slow kinds run side by side, and one
    // kind runs alone with `vitest run --project browser`: unit tests in Node; pages in Chromium
    // (a folder of their own or a name ending in ".browser.test.ts"); the built program, its real
    // window or quorix-invoke ("desktop" or "cross" in the name).
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          include: ['web/**/*.test.ts', 'tests/**/*.test.ts'],
          exclude: [
            'tests/browser/**',
            '**/*.browser.test.ts',
            '**/*{.,-}desktop.test.ts',
            '**/*.cross.test.ts',
          ],
        },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          include: ['tests/browser/**/*.test.ts', '{web,tests}/**/*.browser.test.ts'],
          exclude: ['**/*{.,-}desktop.test.ts', '**/*.cross.test.ts'],
        },
      },
      {
        extends: true,
        test: {
          name: 'desktop',
          include: ['{web,tests}/**/*{.,-}desktop.test.ts', '{web,tests}/**/*.cross.test.ts'],
        },
      },
    ],
  },
});
