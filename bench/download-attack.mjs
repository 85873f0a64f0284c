#!/usr/bin/env node
// A hostile web server against the window's own downloader ("fs.download" from a page script, as
// the media cache calls it), the server standing where the run's service base is: the memory of
// the program and its children together (the web processes included) before the download and its
// peak while the attack runs, sampled every 0.2 s for QUORIX_ATTACK_SECONDS (default 40), then
// the download cancelled by its id. Fails when the peak is 100 MB or more above the memory before.
//   QUORIX_AUTOMATION_BIN=build/quorix-automation node bench/download-attack.mjs [MODE]
// MODE: an attack of bench/hostile-media-server.py (default chunks-odd-lf).
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { appDirs, automationBinary, openWindow, sleep, tempHome } from '../tests/desktop/desktop_support.mjs';

const BIN = automationBinary();
if (!BIN) {
  console.error('bench/download-attack: set QUORIX_AUTOMATION_BIN to the built quorix-automation');
  process.exit(2);
}
const mode = process.argv[2] ?? 'chunks-odd-lf';
const seconds = Number(process.env.QUORIX_ATTACK_SECONDS ?? 40);
const AIM_MB = 100;

const server = spawn(join(import.meta.dirname, 'hostile-media-server.py'), [mode], {
  stdio: ['ignore', 'pipe', 'inherit'],
});
const port = await new Promise((resolve) => createInterface({ input: server.stdout }).once('line', resolve));
const origin = `http://127.0.0.1:${port}`;

// The process of `binary` whose HOME is `home`, and all its descendants.
function tree(home) {
  const procs = readdirSync('/proc').filter((d) => /^\d+$/.test(d));
  const parent = new Map();
  let root = null;
  for (const p of procs) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      parent.set(p, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (
        !root &&
        readlinkSync(`/proc/${p}/exe`) === BIN &&
        readFileSync(`/proc/${p}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)
      )
        root = p;
    } catch {
      // gone, or not ours to read
    }
  }
  if (!root) return [];
  const all = [root];
  for (let i = 0; i < all.length; i++) for (const [p, pp] of parent) if (pp === all[i]) all.push(p);
  return all;
}

function rssMb(pids) {
  let kb = 0;
  for (const p of pids) {
    try {
      kb += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, 'utf8'))?.[1] ?? 0);
    } catch {
      // ended meanwhile
    }
  }
  return Math.round(kb / 1024);
}

const home = tempHome('quorix-download-attack-');
const win = await openWindow(BIN, {
  home,
  width: 1280,
  height: 800,
  env: { QUORIX_API_BASE: origin },
  name: 'download-attack',
});
let failed = false;
try {
  const cache = appDirs(home).mediaCache;
  mkdirSync(cache, { recursive: true });
  const before = rssMb(tree(home));
  const started = await win.driver.page(
    `const q = window.__QUORIX__;
     const rid = await q.plugin('fs', 'open', { path: args[0], options: { write: true, create: true } });
     window.__attack = q.plugin('fs', 'download', { rid, url: args[1], id: 'attack' })
       .then(() => 'done', (e) => String((e && e.message) || e));
     return rid;`,
    join(cache, 'attack.part'),
    `${origin}/a.mp4`,
  );
  if (started.error) throw new Error(started.error);
  let peak = before;
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    peak = Math.max(peak, rssMb(tree(home)));
    await sleep(200);
  }
  const written = statSync(join(cache, 'attack.part')).size;
  await win.driver.page(`await window.__QUORIX__.plugin('fs', 'cancel_download', { id: 'attack' });`);
  const answer = await win.driver.page(`return await window.__attack;`);
  console.log(
    `${mode}: the window's program and children ${before} MB before the download, peak ${peak} MB ` +
      `in ${seconds} s of the attack (aim: under ${before + AIM_MB}), ${written} bytes of body written; ` +
      `cancelled, the download answered: ` +
      `${answer.value ?? answer.error}`,
  );
  failed = peak >= before + AIM_MB;
} finally {
  await win.close();
  server.kill();
  rmSync(home, { recursive: true, force: true });
}
console.log(failed ? 'past the aim' : 'within the aim');
process.exit(failed ? 1 : 0);
