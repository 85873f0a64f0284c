import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import pluginVue from 'eslint-plugin-vue';
import vueParser from 'vue-eslint-parser';
import globals from 'globals';
import { readdirSync } from 'node:fs';
import { LAYERS } from './scripts/web-layers.mjs';

// The layers (scripts/web-layers.mjs): a folder imports only from the folders below it, and each
// page area under web/views is a zone that imports no other area. Test files beside the code may
// put a page together as the application does and are not held.

const NO_TEST_KITS = { regex: '(^|/)tests/', message: 'Production code does not import test kits.' };

const AREAS = readdirSync(new URL('./web/views/', import.meta.url), { withFileTypes: true })
  .filter((d) => d.isDirectory())
  .map((d) => d.name);

const FEEDBACK_SEAM = ['web/composables/useFeedback.ts', 'web/api/client.ts', 'web/api/errorUi.ts'];

const NO_ELEMENT_MESSAGES = {
  selector:
    "ImportDeclaration[source.value='element-plus'] > ImportSpecifier[imported.name=/^(ElMessage|ElMessageBox|ElNotification)$/]",
  message:
    "Tell the user through web/composables/useFeedback (feedback.toast / confirm / prompt / alert / fail), not Element's message functions.",
};

// An error toast made by hand, as a call (`toast('error', …)`, `feedback.toast('error', …)`,
// `showNotice('error', …)`) or as a toast object (`{ type: 'error', … }`); and a toast of any kind
// whose text is made of a caught failure (`errorTextOf(e)`).
const HAND_MADE_ERROR_TOAST =
  "Report a failure with feedback.fail(prefix, cause, options) (showFailure in a store): it shows a cloud failure the client already showed only once. A refusal's own words are a cause too: fail('', text).";
const NO_HAND_MADE_ERROR_TOASTS = [
  "CallExpression[callee.name=/^(toast|showNotice)$/][arguments.0.value='error']",
  "CallExpression[callee.property.name=/^(toast|showNotice)$/][arguments.0.value='error']",
  "CallExpression[callee.property.name='toast'] > ObjectExpression.arguments > Property[key.name='type'][value.value='error']",
  "CallExpression[callee.object.name=/^El(Message|Notification)$/][callee.property.name='error']",
  "CallExpression[callee.name=/^(toast|showNotice)$/] CallExpression[callee.name='errorTextOf']",
  "CallExpression[callee.property.name=/^(toast|showNotice)$/] CallExpression[callee.name='errorTextOf']",
].map((selector) => ({ selector, message: HAND_MADE_ERROR_TOAST }));

function restrict(files, patterns) {
  return {
    files,
    ignores: ['**/*.test.ts'],
    rules: { 'no-restricted-imports': ['error', { patterns: [...patterns, NO_TEST_KITS] }] },
  };
}

function layerZones() {
  return LAYERS.slice(0, -1).flatMap((folders, i) => {
    const above = LAYERS.slice(i + 1).flat();
    const upward = {
      regex: `^(@/|(\\.\\./)+)(${above.join('|')})(/|$)`,
      message: `web/${folders.join(', web/')} sits below web/${above.join(', web/')}: import only from the layers beneath it.`,
    };
    if (folders[0] !== 'views')
      return [
        restrict(
          folders.map((f) => `web/${f}/**/*.{ts,vue}`),
          [upward],
        ),
      ];
    // One zone for each page area: what two pages share lives in a layer below them. A relative
    // import leaves the area with one `../` more than its file sits deep in it (an area's pages
    // sit in it or in one folder of it), so each depth has its own pattern: a folder inside one
    // area may share a name with another area.
    return AREAS.flatMap((area) => {
      const others = AREAS.filter((a) => a !== area);
      const message = `web/views/${area} is a page area of its own: it imports no other area (web/views/${others.join(', web/views/')}); move what they share down a layer.`;
      return [
        [`web/views/${area}/*.{ts,vue}`, '\\.\\./'],
        [`web/views/${area}/*/**/*.{ts,vue}`, '\\.\\./\\.\\./'],
      ].map(([files, out]) =>
        restrict(
          [files],
          [upward, { regex: `^(@/views/|(\\.\\./)+views/|${out})(${others.join('|')})(/|$)`, message }],
        ),
      );
    });
  });
}

export default [
  { ignores: ['build*/**', '**/dist/**', '**/node_modules/**', 'bench/.out/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  ...pluginVue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: {
      parser: vueParser,
      parserOptions: { parser: tseslint.parser, sourceType: 'module', extraFileExtensions: ['.vue'] },
    },
  },
  {
    // Tests may define small components inline.
    files: ['**/*.test.ts'],
    rules: { 'vue/one-component-per-file': 'off' },
  },
  {
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    rules: {
      'vue/multi-word-component-names': 'off',
      'vue/max-attributes-per-line': 'off',
      'vue/singleline-html-element-content-newline': 'off',
      'vue/html-self-closing': 'off',
      // Layout of templates is Prettier's.
      'vue/html-indent': 'off',
      'vue/html-closing-bracket-newline': 'off',
      'vue/multiline-html-element-content-newline': 'off',
      'vue/first-attribute-linebreak': 'off',
      'vue/html-closing-bracket-spacing': 'off',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  // The user hears from a page through one seam (toasts through the API client's standard UI,
  // message boxes behind an interface tests replace): no page reaches for Element's own; and a
  // failure is reported one way, `feedback.fail` (`showFailure` for the stores below the seam),
  // which shows a cloud failure once. The seam's own files are where those are made.
  {
    files: ['web/**/*.{ts,vue}'],
    ignores: ['**/*.test.ts', ...FEEDBACK_SEAM],
    rules: { 'no-restricted-syntax': ['error', NO_ELEMENT_MESSAGES, ...NO_HAND_MADE_ERROR_TOASTS] },
  },
  {
    files: ['web/**/*.test.ts'],
    ignores: ['web/composables/useFeedback.test.ts'],
    rules: { 'no-restricted-syntax': ['error', NO_ELEMENT_MESSAGES] },
  },
  ...layerZones(),
  // The shell and the entry files hold no test kits either.
  restrict(['web/shell/**/*.{ts,vue}', 'web/*.ts'], []),
  // The local service is a program of its own: what it shares with the front end is the shared
  // package's (@quorix/shared), and the tests import it, never the other way round.
  restrict(
    ['service/**/*.ts'],
    [
      {
        regex: '(^|/)web/',
        message: 'The local service imports nothing of the front end: share it through @quorix/shared.',
      },
    ],
  ),
  // The shared package stands on its own: neither end's code, only what both ends import.
  restrict(
    ['packages/shared/**/*.ts'],
    [
      {
        regex: '^(\\.\\./)+(web|service)(/|$)|^@/',
        message: 'The shared package imports neither end: both import it.',
      },
    ],
  ),
];
