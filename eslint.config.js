import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import pluginVue from 'eslint-plugin-vue';
import vueParser from 'vue-eslint-parser';
import globals from 'globals';

// The front end's layers, lowest first; a folder imports only from the folders below it. Test
// files beside the code may put a page together as the application does and are not held.
const LAYERS = [
  ['api'],
  ['desktop'],
  ['domain'],
  ['stores'],
  ['archive'],
  ['components', 'composables'],
  ['shell', 'views'],
];

function layerZones() {
  return LAYERS.slice(0, -1).map((folders, i) => {
    const above = LAYERS.slice(i + 1).flat();
    return {
      files: folders.map((f) => `web/${f}/**/*.{ts,vue}`),
      ignores: ['**/*.test.ts'],
      rules: {
        'no-restricted-imports': [
          'error',
          {
            patterns: [
              {
                regex: `^(@/|(\\.\\./)+)(${above.join('|')})(/|$)`,
                message: `web/${folders.join(', web/')} sits below web/${above.join(', web/')}: import only from the layers beneath it.`,
              },
              {
                regex: '(^|/)tests/',
                message: 'Production code does not import test kits.',
              },
            ],
          },
        ],
      },
    };
  });
}

export default [
  { ignores: ['build*/**', 'dist/**', 'node_modules/**', 'bench/.out/**'] },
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
  ...layerZones(),
  {
    // Pages and the shell hold no test kits either.
    files: ['web/shell/**/*.{ts,vue}', 'web/views/**/*.{ts,vue}', 'web/*.ts'],
    ignores: ['**/*.test.ts'],
    rules: {
      'no-restricted-imports': [
        'error',
        { patterns: [{ regex: '(^|/)tests/', message: 'Production code does not import test kits.' }] },
      ],
    },
  },
];
