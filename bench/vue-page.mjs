// One page of the front end bundled for a bench: its entry, the components it imports (.vue files
// compiled as the build compiles them: script setup with the template inlined, scoped styles) and
// the packages, in one module with its styles inside, for production (Vue without its development
// checks). esbuild does the bundling: a bench's page in well under a second, where a full build
// of the same page takes several.
//   import { bundlePage } from '.../bench/vue-page.mjs';
//   const code = await bundlePage('/path/page.ts');   // served as <script type="module">
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(ROOT, 'package.json'));
const esbuild = require('esbuild');
const sfc = require('vue/compiler-sfc');

const scopeOf = (file) => createHash('sha256').update(path.relative(ROOT, file)).digest('hex').slice(0, 8);

/** One .vue file as a module: its script and render function, and its styles put in the page. */
function compileVue(file) {
  const source = fs.readFileSync(file, 'utf8');
  const { descriptor, errors } = sfc.parse(source, { filename: file });
  if (errors.length) throw new Error(`${file}: ${errors[0].message ?? errors[0]}`);
  const id = scopeOf(file);
  const scoped = descriptor.styles.some((s) => s.scoped);
  const compilerOptions = scoped ? { scopeId: `data-v-${id}` } : {};
  let code = '';
  let lang = 'js';
  if (descriptor.script || descriptor.scriptSetup) {
    const script = sfc.compileScript(descriptor, {
      id,
      inlineTemplate: !!descriptor.scriptSetup,
      templateOptions: { compilerOptions },
      fs: { fileExists: fs.existsSync, readFile: (f) => fs.readFileSync(f, 'utf8') },
    });
    lang = (descriptor.scriptSetup ?? descriptor.script).lang ?? 'js';
    code = sfc.rewriteDefault(script.content, '__component', lang === 'ts' ? ['typescript'] : []);
  } else code = 'const __component = {};';
  if (descriptor.template && !descriptor.scriptSetup) {
    const t = sfc.compileTemplate({
      id,
      filename: file,
      source: descriptor.template.content,
      scoped,
      compilerOptions,
    });
    if (t.errors.length) throw new Error(`${file}: ${t.errors[0].message ?? t.errors[0]}`);
    code += `\n${t.code.replace('export function render', 'function render')}\n__component.render = render;`;
  }
  const css = descriptor.styles
    .map((s) => {
      const text = s.src ? fs.readFileSync(path.resolve(path.dirname(file), s.src), 'utf8') : s.content;
      const out = sfc.compileStyle({ id: `data-v-${id}`, filename: file, source: text, scoped: s.scoped });
      if (out.errors.length) throw new Error(`${file}: ${out.errors[0].message ?? out.errors[0]}`);
      return out.code;
    })
    .join('\n');
  if (css)
    code += `\n{ const s = document.createElement('style'); s.textContent = ${JSON.stringify(css)}; document.head.append(s); }`;
  if (scoped) code += `\n__component.__scopeId = 'data-v-${id}';`;
  code += `\n__component.__file = ${JSON.stringify(path.basename(file))};\nexport default __component;`;
  return { contents: code, loader: lang === 'ts' ? 'ts' : 'js', resolveDir: path.dirname(file) };
}

const vuePlugin = {
  name: 'vue',
  setup(build) {
    build.onResolve({ filter: /^@\// }, (a) => ({
      path: resolveFile(path.join(ROOT, 'web', a.path.slice(2))),
    }));
    build.onLoad({ filter: /\.vue$/ }, (a) => compileVue(a.path));
    // A package's own style sheets (the kit's, per component) go into the page as they are.
    build.onLoad({ filter: /\.css$/ }, (a) => ({
      contents: `{ const s = document.createElement('style'); s.textContent = ${JSON.stringify(fs.readFileSync(a.path, 'utf8'))}; document.head.append(s); }`,
      loader: 'js',
    }));
  },
};

/** An import path of the front end ("@/x/y") as its file, as the build resolves it. */
function resolveFile(p) {
  for (const tail of ['', '.ts', '.js', '.vue', '/index.ts', '/index.js'])
    if (fs.existsSync(p + tail) && fs.statSync(p + tail).isFile()) return p + tail;
  return p;
}

/** The page whose entry is ENTRY as one module script; DEFINE adds to the build's constants. */
export async function bundlePage(entry, define = {}) {
  const out = await esbuild.build({
    entryPoints: [entry],
    bundle: true,
    format: 'esm',
    write: false,
    target: 'es2022',
    absWorkingDir: ROOT,
    nodePaths: [path.join(ROOT, 'node_modules')],
    plugins: [vuePlugin],
    define: {
      'process.env.NODE_ENV': '"production"',
      'import.meta.env.PROD': 'true',
      'import.meta.env.DEV': 'false',
      'import.meta.env.MODE': '"production"',
      'import.meta.env': '{"PROD":true,"DEV":false,"MODE":"production","BASE_URL":"/"}',
      __VUE_OPTIONS_API__: 'true',
      __VUE_PROD_DEVTOOLS__: 'false',
      __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
      ...define,
    },
    logLevel: 'silent',
  });
  return out.outputFiles[0].text;
}
