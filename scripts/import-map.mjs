#!/usr/bin/env node
// Prints the front end's import map from the sources: which page areas import each other, which
// imports run up the layers, and which circles the imports make (between folders and between
// files). Test files are left out, as the lint rule leaves them out; `--tests` takes them in.
//
//   node scripts/import-map.mjs [--tests] [--files]
//
// --files lists every import that crosses between page areas or runs up, file by file.
import { readdirSync, readFileSync, statSync, existsSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { LAYERS } from './web-layers.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const WEB = join(ROOT, 'web');
const withTests = process.argv.includes('--tests');
const listFiles = process.argv.includes('--files');

// The layers of the lint rule, lowest first, with the entry files (web/*.ts) on top.
const RUNGS = [...LAYERS, ['(entry)']];
const rungOf = (top) => RUNGS.findIndex((r) => r.includes(top));

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else if (/\.(ts|vue)$/.test(name) && !name.endsWith('.d.ts')) out.push(p);
  }
  return out;
}

// The folder a file belongs to: `views/<area>` for a page, the top folder otherwise.
function unitOf(file) {
  const parts = relative(WEB, file).split('/');
  if (parts.length === 1) return '(entry)';
  if (parts[0] === 'views') return `views/${parts[1]}`;
  return parts[0];
}
const topOf = (unit) => unit.split('/')[0];

function specifiers(text) {
  const found = [];
  const patterns = [
    /\bimport\s+(?:type\s+)?[^'";]*?\bfrom\s*['"]([^'"]+)['"]/g,
    /\bexport\s+(?:type\s+)?[^'";]*?\bfrom\s*['"]([^'"]+)['"]/g,
    /\bimport\s*['"]([^'"]+)['"]/g,
    /\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g,
  ];
  for (const re of patterns) for (const m of text.matchAll(re)) found.push(m[1]);
  return found;
}

function resolveSpec(from, spec) {
  let base;
  if (spec.startsWith('@/')) base = join(WEB, spec.slice(2));
  else if (spec.startsWith('.')) base = resolve(dirname(from), spec);
  else return null; // a package
  for (const cand of [base, `${base}.ts`, `${base}.vue`, join(base, 'index.ts')]) {
    if (existsSync(cand) && statSync(cand).isFile()) return cand;
  }
  return null;
}

const files = walk(WEB).filter((f) => withTests || !/\.test\.ts$/.test(f));
const edges = new Map(); // file -> Set(file)
const crossArea = new Map(); // "a -> b" -> count
const upward = new Map();
const details = [];
for (const file of files) {
  const text = readFileSync(file, 'utf8');
  const to = new Set();
  for (const spec of specifiers(text)) {
    const target = resolveSpec(file, spec);
    if (!target || !target.startsWith(WEB)) continue;
    if (!withTests && /\.test\.ts$/.test(target)) continue;
    if (/\.(ts|vue)$/.test(target)) to.add(target);
    const a = unitOf(file);
    const b = unitOf(target);
    if (a === b) continue;
    const key = `${a} -> ${b}`;
    if (topOf(a) === 'views' && topOf(b) === 'views') {
      crossArea.set(key, (crossArea.get(key) ?? 0) + 1);
      details.push(`area  ${relative(WEB, file)} -> ${relative(WEB, target)}`);
    } else if (rungOf(topOf(b)) > rungOf(topOf(a))) {
      upward.set(key, (upward.get(key) ?? 0) + 1);
      details.push(`up    ${relative(WEB, file)} -> ${relative(WEB, target)}`);
    }
  }
  edges.set(file, to);
}

// Tarjan's strongly connected components.
function circles(nodes, next) {
  let index = 0;
  const idx = new Map();
  const low = new Map();
  const stack = [];
  const on = new Set();
  const out = [];
  function visit(v) {
    idx.set(v, index);
    low.set(v, index++);
    stack.push(v);
    on.add(v);
    for (const w of next(v)) {
      if (!idx.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (on.has(w)) low.set(v, Math.min(low.get(v), idx.get(w)));
    }
    if (low.get(v) === idx.get(v)) {
      const comp = [];
      let w;
      do {
        w = stack.pop();
        on.delete(w);
        comp.push(w);
      } while (w !== v);
      if (comp.length > 1) out.push(comp.sort());
    }
  }
  for (const v of nodes) if (!idx.has(v)) visit(v);
  return out;
}

const unitEdges = new Map();
for (const [f, to] of edges) {
  const a = unitOf(f);
  if (!unitEdges.has(a)) unitEdges.set(a, new Set());
  for (const t of to) if (unitOf(t) !== a) unitEdges.get(a).add(unitOf(t));
}
const folderCircles = circles([...unitEdges.keys()], (u) => unitEdges.get(u) ?? []);
const fileCircles = circles([...edges.keys()], (f) => edges.get(f) ?? []);

const sum = (m) => [...m.values()].reduce((a, b) => a + b, 0);
const sorted = (m) => [...m].sort((x, y) => y[1] - x[1] || x[0].localeCompare(y[0]));
console.log(
  `import map of web/ (${files.length} files${withTests ? ', tests included' : ', tests left out'})`,
);
console.log(`\nimports between page areas: ${sum(crossArea)}`);
for (const [k, n] of sorted(crossArea)) console.log(`  ${k}  ${n}`);
console.log(`\nimports running up the layers: ${sum(upward)}`);
for (const [k, n] of sorted(upward)) console.log(`  ${k}  ${n}`);
console.log(`\ncircles between folders: ${folderCircles.length}`);
for (const c of folderCircles) console.log(`  ${c.join(' <-> ')}`);
console.log(`\ncircles between files: ${fileCircles.length}`);
for (const c of fileCircles) console.log(`  ${c.map((f) => relative(WEB, f)).join(' <-> ')}`);
if (listFiles) {
  console.log('\nimports, file by file:');
  for (const d of details.sort()) console.log(`  ${d}`);
}
