import { defaultClientConditions, defaultServerConditions, defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import ElementPlus from 'unplugin-element-plus/vite';
import { availableParallelism } from 'node:os';
import { fileURLToPath } from 'node:url';
import { version } from './package.json';

const webRoot = fileURLToPath(new URL('./web', import.meta.url));

// Test workers: one fewer than the cores this run may use (availableParallelism follows taskset),
// at least one; QUORIX_TEST_WORKERS sets another number (test.sh prints what it used).
const testWorkers = Math.max(1, Number(process.env.QUORIX_TEST_WORKERS) || availableParallelism() - 1);

export default defineConfig({
  root: webRoot,
  base: '/',
  publicDir: 'public',
  // Element Plus is imported per component (`import { ElButton } from 'element-plus'`); the plugin
  // adds the style sheet of each component so imported, and nothing of the rest of the kit. Not
  // under Vitest: its unit tests load the kit as plain Node modules, which cannot import CSS
  // (the browser tests build the front end for real, with the plugin).
  plugins: [
    vue(),
    { ...ElementPlus({}), apply: (_config, env) => env.mode !== 'test' },
    // The entry page's title names the program's version, the one package.json holds.
    { name: 'app-version', transformIndexHtml: (html) => html.replaceAll('%APP_VERSION%', `v${version}`) },
  ],
  // The workspace package the front end shares with the local service (packages/shared) is read
  // from its sources here, and bundled; plain node, which runs the service, takes its compiled
  // files (the package's "default" export).
  resolve: {
    alias: { '@': webRoot },
    conditions: ['quorix-source', ...defaultClientConditions],
  },
  ssr: { resolve: { conditions: ['quorix-source', ...defaultServerConditions] } },
  build: {
    outDir: fileURLToPath(new URL('./dist', import.meta.url)),
    emptyOutDir: true,
    chunkSizeWarningLimit: 4096,
  },
  test: {
    root: fileURLToPath(new URL('.', import.meta.url)),
    environment: 'node',
    // Element Plus as the one-file build the kit ships: every test file runs in a fresh process,
    // and Node read the per-component build as some thousand modules, 2.1 processor seconds a file
    // against 0.5 (the same kit of the same version; only Vue is imported beside it).
    alias: [{ find: /^element-plus$/, replacement: 'element-plus/dist/index.full.mjs' }],
    // Limits that only catch a hang. A test that imports its modules afresh pays for their
    // transform, and set-up hooks start services, browsers and windows; beside the other lanes of
    // the test run on a busy machine, that has taken more than 20 s (a first import of a page's
    // modules, more than a minute on two loaded cores).
    testTimeout: 60000,
    hookTimeout: 180000,
    maxWorkers: testWorkers,
    minWorkers: 1,
    // expect.poll waits for a page or a window to catch up (a clip cached, a price answered); its
    // default second is too short for a busy machine.
    expect: { poll: { timeout: 15000 } },
    // ... and so does vi.waitFor.
    setupFiles: ['tests/support/waitForLimit.ts'],
    // The tests by kind; their files share one pool, so the slow kinds run side by side, and one
    // kind runs alone with `vitest run --project browser`: unit tests in Node; pages in Chromium
    // (a folder of their own or a name ending in ".browser.test.ts"); the built program, its real
    // window or quorix-invoke ("desktop" or "cross" in the name).
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          include: ['web/**/*.test.ts', 'tests/**/*.test.ts', 'packages/*/src/**/*.test.ts'],
          // The service's program compiled up to date, for the tests that start it as run.sh does.
          globalSetup: ['tests/standin/compileService.ts'],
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
          // The front end and the test pages, built once for every file of the run.
          globalSetup: ['tests/browser/buildSites.ts'],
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
