// Drives the real window's page through WebKitWebDriver (Debian's webkit2gtk-driver): the
// test-only entry of the program is started by the driver with --automation on a private
// virtual screen and a temporary HOME, and scripts in the page call the bridge.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  ARTIFACTS,
  AUTOMATION_BIN,
  appDirs,
  distinctColours,
  listWindows,
  makeClip,
  openWindow,
  screenshot,
  tempHome,
  waitFor,
} from './desktop_support.mjs';

let win, driver, home, dirs, foreign;

// The page of a foreign frame, from a service of its own on this computer: it reports what it can
// reach and tries the shell's message handler with a made-up token.
const FOREIGN_FRAME = `<!doctype html><script>
  parent.postMessage({ bridge: typeof window.__QUORIX__,
    parentReadable: (() => { try { return typeof parent.__QUORIX__; } catch (e) { return 'blocked'; } })() }, '*');
  window.webkit.messageHandlers.quorix
    .postMessage(JSON.stringify({ token: '0'.repeat(64), kind: 'invoke', cmd: 'get_app_info', args: {} }))
    .then((v) => parent.postMessage({ answer: v }, '*'), (e) => parent.postMessage({ failed: String(e) }, '*'));
</script>`;

before(async () => {
  assert.ok(AUTOMATION_BIN && fs.existsSync(AUTOMATION_BIN), `test program not built: ${AUTOMATION_BIN}`);
  home = tempHome('quorix-webdriver-');
  dirs = appDirs(home);
  fs.mkdirSync(dirs.documents, { recursive: true });
  fs.writeFileSync(path.join(dirs.documents, 'private.txt'), '不可读');
  fs.mkdirSync(dirs.mediaCache, { recursive: true });
  fs.writeFileSync(path.join(dirs.mediaCache, 'note.txt'), '缓存里的文字');
  makeClip(path.join(dirs.mediaCache, 'clip.mp4'), 3);

  // The desktop's opener is replaced by one that notes what it was given.
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$1" >> "$HOME/opened.txt"\n', {
    mode: 0o755,
  });

  // The page's policy frames nothing but the sign-in hosts and the API base of the run: the run
  // names the foreign frame's service as its base (the page's calls to it are simply not found).
  foreign = http.createServer((req, res) => {
    if (req.url === '/frame.html')
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(FOREIGN_FRAME);
    else res.writeHead(404).end();
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${foreign.address().port}`;
  win = await openWindow(AUTOMATION_BIN, {
    home,
    name: 'webdriver',
    env: { PATH: `${bin}:${process.env.PATH}`, QUORIX_API_BASE: base },
  });
  driver = win.driver;
});

after(async () => {
  await win?.close();
  foreign?.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

/** A folder as the folder dialog records it: its real path with the identity it had when picked. */
function pickedEntry(dir) {
  const st = fs.statSync(dir);
  return { path: fs.realpathSync(dir), dev: st.dev, ino: st.ino };
}

test('the window is on the application page', async () => {
  const url = await driver.call('GET', `/session/${driver.session}/url`);
  assert.match(url, /^quorix:\/\/app\/index\.html(#.*)?$/);
});

test('an invoke of a real command answers', async () => {
  const r = await driver.page(`return await window.__QUORIX__.invoke('get_app_info');`);
  assert.deepEqual(r.value, {
    name: 'quorix',
    // The program's one version, package.json's (the page shows it as APP_VERSION).
    version: JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../../package.json'), 'utf8'))
      .version,
    os: 'linux',
    arch: process.env.QUORIX_ARCH ?? r.value.arch,
    shell_version: '1.0.0',
  });
  const works = await driver.page(`return await window.__QUORIX__.invoke('list_works');`);
  assert.deepEqual(works, { value: [] });
});

test('an unknown name and a missing key give the dispatcher texts', async () => {
  assert.deepEqual(await driver.page(`return await window.__QUORIX__.invoke('Get_app_info');`), {
    error: 'Command Get_app_info not found',
  });
  assert.deepEqual(await driver.page(`return await window.__QUORIX__.invoke('open_url', {});`), {
    error: 'invalid args `url` for command `open_url`: command open_url missing required key url',
  });
});

test('in-call commands answer in call order', async () => {
  const r = await driver.page(`
    const b = window.__QUORIX__;
    const order = [];
    await Promise.all(Array.from({ length: 20 }, (_, i) =>
      b.invoke(i % 2 ? 'get_app_info' : 'list_works').then(() => order.push(i))));
    return order;`);
  assert.deepEqual(
    r.value,
    Array.from({ length: 20 }, (_, i) => i),
  );
});

test('an answer carries any text exactly, large ones too', async () => {
  // Quotes, backslashes, line and paragraph separators, a NUL, the end of a script tag, Chinese.
  const unit = '中文"\\\u2028\u2029\0</script>\n';
  const small = path.join(dirs.mediaCache, 'odd.txt');
  fs.writeFileSync(small, unit.repeat(3));
  const big = path.join(dirs.mediaCache, 'big.txt');
  const text = Buffer.from(unit.repeat(Math.ceil((32 << 20) / Buffer.byteLength(unit))));
  let end = 32 << 20;
  while ((text[end] & 0xc0) === 0x80) end--;
  fs.writeFileSync(big, text.subarray(0, end));
  const bytes = path.join(dirs.mediaCache, 'bytes.bin');
  const raw = Buffer.alloc(4 << 20);
  for (let i = 0; i < raw.length; i++) raw[i] = (i * 7) & 255;
  fs.writeFileSync(bytes, raw);
  const read = (command, file, then) =>
    driver.page(
      `const v = await window.__QUORIX__.plugin('fs', arguments[0], { path: arguments[1] }); ${then}`,
      command,
      file,
    );
  assert.deepEqual(await read('read_text_file', small, 'return v;'), { value: unit.repeat(3) });
  const want = text.subarray(0, end).toString();
  assert.deepEqual(
    await read(
      'read_text_file',
      big,
      'return { length: v.length, head: v.slice(0, 24), tail: v.slice(-12) };',
    ),
    { value: { length: want.length, head: want.slice(0, 24), tail: want.slice(-12) } },
  );
  assert.deepEqual(
    await read(
      'read_file',
      bytes,
      `let ok = v.length === ${raw.length};
       for (let i = 0; ok && i < v.length; i += 997) ok = v[i] === ((i * 7) & 255);
       return ok;`,
    ),
    { value: true },
  );
  for (const f of [small, big, bytes]) fs.rmSync(f);
});

test('an answer tagged for another load of the page settles no call', async () => {
  const r = await driver.page(`
    const b = window.__QUORIX__;
    const calls = Array.from({ length: 5 }, () => b.invoke('get_app_info'));
    // A made-up answer for every number a call of this page could have, under another tag.
    for (let id = 1; id <= 20000; id++)
      window.__QUORIX_REPLY__('0123456789abcdef0123456789abcdef', id, '{"ok":true,"value":"forged"}');
    return (await Promise.all(calls)).map((v) => v.name);`);
  assert.deepEqual(r, { value: ['quorix', 'quorix', 'quorix', 'quorix', 'quorix'] });
});

test('answers still on their way when the page is loaded again reach no call of the new page', async () => {
  // Slow in-call work queued on the worker; the page is loaded again before it is answered, and
  // the new page's calls wait behind it, under numbers the old calls had.
  await driver.page(
    `const b = window.__QUORIX__;
     for (let i = 0; i < 12; i++) b.invoke('diagnose_clip', { path: arguments[0] }).catch(() => {});
     return null;`,
    path.join(dirs.mediaCache, 'clip.mp4'),
  );
  await driver.reload();
  const r = await driver.page(`
    const b = window.__QUORIX__;
    const got = await Promise.all(Array.from({ length: 2000 }, () => b.invoke('get_app_info')));
    return got.filter((v) => !v || v.name !== 'quorix').length;`);
  assert.deepEqual(r, { value: 0 });
});

test('file-system reads: inside the media cache allowed, the documents folder refused', async () => {
  const inCache = await driver.page(
    `return await window.__QUORIX__.plugin('fs', 'read_text_file', { path: arguments[0] });`,
    path.join(dirs.mediaCache, 'note.txt'),
  );
  assert.deepEqual(inCache, { value: '缓存里的文字' });
  const privateFile = path.join(dirs.documents, 'private.txt');
  const refused = await driver.page(
    `return await window.__QUORIX__.plugin('fs', 'read_text_file', { path: arguments[0] });`,
    privateFile,
  );
  assert.deepEqual(refused, { error: `forbidden path: ${privateFile}` });
  const docs = await driver.page(
    `return await window.__QUORIX__.plugin('fs', 'exists', { path: arguments[0] });`,
    dirs.documents,
  );
  assert.deepEqual(docs, { value: true });
  const notGranted = await driver.page(
    `return await window.__QUORIX__.plugin('window', 'set_size', { value: 1 });`,
  );
  assert.deepEqual(notGranted, { error: 'window.set_size not allowed on window main' });
  const cacheDir = await driver.page(
    `return await window.__QUORIX__.plugin('path', 'resolve_directory', { directory: 'AppLocalData', path: 'media-cache' });`,
  );
  assert.deepEqual(cacheDir, { value: dirs.mediaCache });
});

test('file pieces posted as raw bytes land byte for byte at their offsets; a forged token or an unopened id writes nothing', async () => {
  const target = path.join(dirs.mediaCache, 'raw.bin.part');
  const size = 3 * 1024 * 1024 + 5;
  const r = await driver.page(
    `
    const b = window.__QUORIX__;
    const bytes = new Uint8Array(arguments[1]);
    let seed = 7;
    for (let i = 0; i < bytes.length; i++) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      bytes[i] = seed >>> 24;
    }
    const rid = await b.plugin('fs', 'open', { path: arguments[0], options: { write: true, create: true, truncate: true } });
    const written = await b.writeBytes(rid, bytes);
    // The last piece first, at its offset; then the one before it, where the first write ended.
    const [last, tail] = await Promise.all([
      b.writeBytes(rid, bytes.subarray(0, 3), arguments[1] + 5),
      b.writeBytes(rid, bytes.subarray(bytes.length - 5), arguments[1]),
    ]);
    const forged = await fetch('quorix://app/.bridge/write?rid=' + rid, {
      method: 'POST', headers: { 'X-Quorix-Token': '0'.repeat(64) }, body: bytes,
    }).then(async (x) => ({ status: x.status, body: await x.json() }), (e) => ({ failed: String(e) }));
    const unopened = await b.writeBytes(rid + 1000, bytes).catch((e) => 'refused: ' + e);
    await b.plugin('resources', 'close', { rid });
    const closed = await b.writeBytes(rid, bytes).catch((e) => 'refused: ' + e);
    const outside = await b.plugin('fs', 'open', { path: arguments[2], options: { write: true, create: true } })
      .catch((e) => 'refused: ' + e);
    return { rid, written, last, tail, forged, unopened, closed, outside };`,
    target,
    size,
    path.join(dirs.documents, 'raw.bin'),
  );
  assert.ok(!r.error, r.error);
  const { rid } = r.value;
  assert.deepEqual(r.value, {
    rid,
    written: size,
    last: 3,
    tail: 5,
    forged: {
      status: 403,
      body: { ok: false, error: "call refused: only the main window's application page may call the shell" },
    },
    unopened: `refused: resource id ${rid + 1000} is invalid`,
    closed: `refused: resource id ${rid} is invalid`,
    outside: `refused: forbidden path: ${path.join(dirs.documents, 'raw.bin')}`,
  });
  const want = Buffer.alloc(size);
  let seed = 7;
  for (let i = 0; i < size; i++) {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    want[i] = seed >>> 24;
  }
  assert.ok(
    fs.readFileSync(target).equals(Buffer.concat([want, want.subarray(size - 5), want.subarray(0, 3)])),
  );
  assert.equal(fs.existsSync(path.join(dirs.documents, 'raw.bin')), false);
  fs.rmSync(target);
});

test('a piece of 16 MiB is written whole; one byte more is refused and writes nothing', async () => {
  const target = path.join(dirs.mediaCache, 'limit.bin.part');
  const limit = 16 << 20;
  const r = await driver.page(
    `
    const b = window.__QUORIX__;
    const rid = await b.plugin('fs', 'open', { path: arguments[0], options: { write: true, create: true, truncate: true } });
    const tried = async (n, offset) => {
      const bytes = new Uint8Array(n);
      bytes.fill(7);
      return b.writeBytes(rid, bytes, offset).then((v) => ({ wrote: v }), (e) => ({ refused: String(e) }));
    };
    const rows = { at: await tried(arguments[1]), over: await tried(arguments[1] + 1, 0), far: await tried(4 * arguments[1], 0) };
    await b.plugin('resources', 'close', { rid });
    return rows;`,
    target,
    limit,
  );
  assert.ok(!r.error, r.error);
  const refused = { refused: 'failed to write: one piece may hold at most 16 MiB' };
  assert.deepEqual(r.value, { at: { wrote: limit }, over: refused, far: refused });
  assert.equal(fs.statSync(target).size, limit);
  fs.rmSync(target);
});

test('a folder lists the names the page can open again; one that is not UTF-8 is left out', async () => {
  const dir = path.join(dirs.mediaCache, 'names');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, '第01集.mp4'), 'x');
  // A name of the bytes 0xff 0xfe, as a file copied from another system may have.
  fs.writeFileSync(
    Buffer.concat([Buffer.from(dir + '/'), Buffer.from([0xff, 0xfe]), Buffer.from('.mp4')]),
    'x',
  );
  const r = await driver.page(
    `
    const b = window.__QUORIX__;
    const names = (await b.plugin('fs', 'read_dir', { path: arguments[0] })).map((e) => e.name);
    const opened = [];
    for (const name of names)
      opened.push(await b.plugin('fs', 'read_text_file', { path: arguments[0] + '/' + name }).then(() => name, (e) => String(e)));
    return opened;`,
    dir,
  );
  assert.ok(!r.error, r.error);
  assert.deepEqual(r.value, ['第01集.mp4']);
  assert.match(driver.out.stdout, /目录 .*names 中有 1 个名称不是 UTF-8 的条目，未列给页面/);
  fs.rmSync(dir, { recursive: true });
});

test('a resource id past 2^32 names no file: it is refused, not taken modulo 2^32', async () => {
  const target = path.join(dirs.mediaCache, 'wrap.bin.part');
  const r = await driver.page(
    `
    const b = window.__QUORIX__;
    const rid = await b.plugin('fs', 'open', { path: arguments[0], options: { write: true, create: true, truncate: true } });
    const tried = (p) => p.then(() => 'done', (e) => String(e));
    const rows = [];
    for (const wrapped of [rid + 2 ** 32, rid - 2 ** 32]) {
      rows.push(await tried(b.plugin('fs', 'write', { rid: wrapped, data: 'QUJD' })));
      rows.push(await tried(b.plugin('resources', 'close', { rid: wrapped })));
    }
    rows.push(await tried(b.plugin('fs', 'write', { rid, data: 'b2s=' })));
    await b.plugin('resources', 'close', { rid });
    return { rid, rows };`,
    target,
  );
  assert.ok(!r.error, r.error);
  const { rid, rows } = r.value;
  const refused = (n) =>
    `invalid args \`rid\` for command \`write\`: invalid value: integer \`${n}\`, expected u32`;
  assert.equal(rows[0], refused(rid + 2 ** 32));
  assert.match(rows[1], /expected u32$/);
  assert.equal(rows[2], refused(rid - 2 ** 32));
  assert.match(rows[3], /expected u32$/);
  assert.equal(rows[4], 'done');
  assert.equal(fs.readFileSync(target, 'utf8'), 'ok');
  fs.rmSync(target);
});

test('a piece over 16 MiB is refused on its length, before its bytes go to the shell, in each form', async () => {
  const target = path.join(dirs.mediaCache, 'huge.bin.part');
  const r = await driver.page(
    `
    const b = window.__QUORIX__;
    const rid = await b.plugin('fs', 'open', { path: arguments[0], options: { write: true, create: true, truncate: true } });
    const big = new Uint8Array(200 * 1000 * 1000);
    const tried = (p) => p.then((v) => ({ wrote: v }), (e) => ({ refused: String(e) }));
    const rows = {
      raw: await tried(b.writeBytes(rid, big)),
      bytes: await tried(b.plugin('fs', 'write', { rid, data: big })),
      numbers: await tried(b.plugin('fs', 'write', { rid, data: Array.from(big.subarray(0, arguments[1] + 1)) })),
      base64: await tried(b.plugin('fs', 'write', { rid, data: 'AAAA'.repeat(arguments[1] / 3 + 1) })),
      fits: await tried(b.plugin('fs', 'write', { rid, data: 'AAAA'.repeat(2) })),
    };
    await b.plugin('resources', 'close', { rid });
    return rows;`,
    target,
    16 << 20,
  );
  assert.ok(!r.error, r.error);
  const refused = { refused: 'failed to write: one piece may hold at most 16 MiB' };
  assert.deepEqual(r.value, {
    raw: refused,
    bytes: refused,
    numbers: refused,
    base64: refused,
    fits: { wrote: 6 },
  });
  assert.equal(fs.statSync(target).size, 6);
  fs.rmSync(target);
});

test('half an emoji in a text arrives as U+FFFD; a message that is not JSON is answered so', async () => {
  const target = path.join(dirs.mediaCache, 'half.txt');
  const r = await driver.page(
    `
    const b = window.__QUORIX__;
    // A cut inside the emoji, a text that merely reads like an escape, a whole emoji.
    await b.plugin('fs', 'write_text_file', { path: arguments[0], data: '标题😀'.slice(0, 3) + '|\\\\ud800|😀' });
    const raw = (message) => window.webkit.messageHandlers.quorix.postMessage(message).then((v) => JSON.parse(v).error);
    return { notJson: await raw('not json'), lone: await raw('{"text":"\\\\ud83d"}'), notText: await raw(7) };`,
    target,
  );
  assert.ok(!r.error, r.error);
  assert.equal(fs.readFileSync(target, 'utf8'), '标题\uFFFD|\\ud800|😀');
  assert.match(r.value.notJson, /^malformed bridge message: not JSON \(parse error at line 1, column 2: /);
  assert.match(r.value.lone, /^malformed bridge message: not JSON \(.*surrogate/);
  assert.equal(r.value.notText, 'malformed bridge message: not JSON (not a text)');
  fs.rmSync(target);
});

// The program's resident and peak memory (kB), from its status file.
function memoryOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)?.[1]);
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}

test('a message past the bound is refused on its length, before the program copies it', async () => {
  const pid = driver.program?.pid;
  assert.ok(pid, "the program's process is watched");
  // The peak is counted from here (writing 5 to clear_refs sets it back to what is resident now).
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const before = memoryOf(pid);
  // 200 Mi characters of "é" posted straight to the handler, past the bridge script: the web view
  // hands them over as 200 MiB (its message, its copy, the string: about three times that), their
  // UTF-8 would be twice as long again.
  const chars = 200 * 1024 * 1024;
  const r = await driver.page(
    `const big = 'é'.repeat(arguments[0]);
     return await window.webkit.messageHandlers.quorix.postMessage(big).then((v) => JSON.parse(v).error);`,
    chars,
  );
  const after = memoryOf(pid);
  const grewMib = (after.peak - before.rss) / 1024;
  console.log(
    `program ${before.rss >> 10} MiB resident, peak ${after.peak >> 10} MiB while refusing ${chars >> 20} Mi characters`,
  );
  assert.ok(!r.error, r.error);
  assert.equal(r.value, 'bridge message longer than 75497472 characters');
  assert.ok(grewMib < 3.5 * (chars >> 20), `the program grew by ${Math.round(grewMib)} MiB`);
  // Through the bridge object the page's own call is refused before it is posted at all.
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  const rest = memoryOf(pid);
  const own = await driver.page(
    `return await window.__QUORIX__.invoke('save_work', { data: { id: 'w', text: 'é'.repeat(arguments[0]) } })
       .then(() => 'saved', (e) => String(e));`,
    chars,
  );
  assert.deepEqual(own, { value: 'bridge message longer than 75497472 characters' });
  assert.ok((memoryOf(pid).peak - rest.rss) / 1024 < 64, 'nothing reached the program');
  // The bridge answers on.
  assert.equal(
    (await driver.page(`return (await window.__QUORIX__.invoke('get_app_info')).name;`)).value,
    'quorix',
  );
});

test('a call from a foreign frame is refused', async () => {
  // A frame written by the page itself (a data: address) is not even loaded: the policy frames
  // no such source.
  const dataFrame = await driver.page(`
    const frame = document.createElement('iframe');
    const refused = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
      (e) => resolve((e.effectiveDirective || e.violatedDirective) + ' ' + e.blockedURI), { once: true }));
    frame.src = 'data:text/html,<script>parent.postMessage("ran", "*")<' + '/script>';
    document.body.appendChild(frame);
    const got = await refused;
    frame.remove();
    return got;`);
  assert.deepEqual(dataFrame, { value: 'frame-src data' });
  const r = await driver.page(
    `
    const frame = document.createElement('iframe');
    frame.src = arguments[0];
    const got = [];
    const all = new Promise((resolve) => window.addEventListener('message', (ev) => {
      got.push(ev.data);
      if (got.length === 2) resolve();
    }));
    document.body.appendChild(frame);
    await all;
    frame.remove();
    return got;`,
    `http://127.0.0.1:${foreign.address().port}/frame.html`,
  );
  assert.ok(!r.error, r.error);
  const [seen, answer] = r.value;
  assert.equal(seen.bridge, 'undefined');
  assert.equal(seen.parentReadable, 'blocked');
  assert.deepEqual(JSON.parse(answer.answer), {
    ok: false,
    error: "call refused: only the main window's application page may call the shell",
  });
});

test('asset protocol: the media cache is served with ranges, other paths are refused', async () => {
  const r = await driver.page(
    `
    const b = window.__QUORIX__;
    const outside = await fetch(b.assetUrl(arguments[0])).then((x) => ({ status: x.status }), (e) => ({ failed: String(e) }));
    const whole = await fetch(b.assetUrl(arguments[1]));
    const part = await fetch(b.assetUrl(arguments[1]), { headers: { Range: 'bytes=0-99' } });
    return {
      outside,
      whole: { status: whole.status, type: whole.headers.get('content-type'), size: (await whole.arrayBuffer()).byteLength },
      part: { status: part.status, range: part.headers.get('content-range'), size: (await part.arrayBuffer()).byteLength },
    };`,
    path.join(dirs.documents, 'private.txt'),
    path.join(dirs.mediaCache, 'clip.mp4'),
  );
  const size = fs.statSync(path.join(dirs.mediaCache, 'clip.mp4')).size;
  assert.ok(r.value.outside.failed || r.value.outside.status === 403, JSON.stringify(r.value.outside));
  assert.deepEqual(r.value.whole, { status: 200, type: 'video/mp4', size });
  assert.deepEqual(r.value.part, { status: 206, range: `bytes 0-99/${size}`, size: 100 });
});

test('a media-cache clip plays and seeks in a <video> from the media server', async () => {
  const r = await driver.page(
    `
    const url = await window.__QUORIX__.playableUrl(arguments[0]);
    const v = document.createElement('video');
    v.muted = true;
    v.style = 'position:fixed;left:0;top:0;width:320px;height:240px;z-index:99999';
    document.body.appendChild(v);
    const once = (name) => new Promise((resolve, reject) => {
      v.addEventListener(name, resolve, { once: true });
      v.addEventListener('error', () => reject('media error ' + (v.error && v.error.code)), { once: true });
    });
    const data = once('loadeddata');
    v.src = url;
    await data;
    const currentSrc = v.currentSrc;
    const duration = v.duration;
    const seeked = once('seeked');
    v.currentTime = 2;
    await seeked;
    const afterSeek = v.currentTime;
    const playing = once('playing');
    await v.play();
    await playing;
    const start = v.currentTime;
    await new Promise((resolve) => {
      const tick = () => (v.currentTime > start + 0.2 || v.ended ? resolve() : v.addEventListener('timeupdate', tick, { once: true }));
      tick();
    });
    return { url, currentSrc, duration, afterSeek, advanced: v.currentTime > start, readyState: v.readyState,
             width: v.videoWidth, height: v.videoHeight };`,
    path.join(dirs.mediaCache, 'clip.mp4'),
  );
  assert.ok(!r.error, r.error);
  // The shell's media server on loopback, with this launch's secret, then the path.
  assert.match(r.value.url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/%2F/);
  assert.equal(decodeURIComponent(r.value.url.split('/').pop()), path.join(dirs.mediaCache, 'clip.mp4'));
  assert.equal(r.value.currentSrc, r.value.url);
  assert.ok(Math.abs(r.value.duration - 3) < 0.2, `duration ${r.value.duration}`);
  assert.ok(Math.abs(r.value.afterSeek - 2) < 0.1, `seeked to ${r.value.afterSeek}`);
  assert.equal(r.value.advanced, true);
  assert.deepEqual([r.value.width, r.value.height], [320, 240]);
  // The clip as the screen shows it: the window's pixels on the X screen, at the page's top left
  // (the web view fills the undecorated window), until a frame of the clip is there.
  const w = listWindows(win.screen.display).find((x) => x.title === '澜川坊 · AI 短剧智能体');
  assert.ok(w, 'the window is on the screen');
  const shotFile = path.join(ARTIFACTS, 'webdriver-video.png');
  await waitFor(
    'a frame of the clip on the screen',
    () => distinctColours(screenshot(win.screen.display, 1920, 1080, shotFile), w.x, w.y, 320, 240) > 8,
    60000,
    200,
    driver.ended,
  );
});

test('compose-progress events of a real composition reach a listener', async () => {
  const out = path.join(dirs.videos, 'out');
  fs.mkdirSync(out, { recursive: true });
  // A composition writes only into the archive or a picked folder: as if this one had been picked.
  const state = path.join(home, '.local', 'state', 'com.lanchuanfang.quorix');
  fs.mkdirSync(state, { recursive: true });
  fs.writeFileSync(
    path.join(state, 'picked_folders.json'),
    JSON.stringify({ picked: [pickedEntry(out)], prepared: [] }),
  );
  const r = await driver.page(
    `
    const b = window.__QUORIX__;
    const events = [];
    // Events and the command's answer reach the page on ways of their own: the last event is
    // waited for, not a while.
    let ended;
    const done = new Promise((resolve) => (ended = resolve));
    const id = await b.listen('compose-progress', (p) => {
      events.push(p);
      if (p.phase === 'done') ended();
    });
    let result;
    try {
      result = await b.invoke('compose_episode', { req: {
        workTitle: '测试', episodeNo: 1, outDir: arguments[0], bgm: null,
        shots: [{ index: 1, video: arguments[1], keepNativeAudio: true, duration: 2, cardTitle: '镜头1', cardSub: '', cardDesc: '', dialogue: '' }],
      } });
    } catch (e) {
      result = { failed: e };
    }
    if (!result.failed) await done;
    await b.unlisten(id);
    return { result, events };`,
    out,
    path.join(dirs.mediaCache, 'clip.mp4'),
  );
  assert.ok(!r.error, r.error);
  assert.ok(!r.value.result.failed, `compose failed: ${r.value.result.failed}`);
  assert.ok(r.value.events.length > 0, 'no progress event');
  const phases = r.value.events.map((e) => e.phase);
  assert.equal(phases.at(-1), 'done');
  assert.ok(fs.existsSync(r.value.result.output), r.value.result.output);
});

test('events emitted by the page reach its listeners until unlisten', async () => {
  // A second listener stays to the end: one event reaches every listener of its name at once, so
  // when it has the second event, a listener that was still there would have it too.
  const r = await driver.page(`
    const b = window.__QUORIX__;
    const got = [];
    const all = [];
    let wanted;
    const arrival = (n) => new Promise((resolve) => (wanted = { n, resolve }));
    const stays = await b.listen('ping', (p) => {
      all.push(p);
      if (wanted && p.n === wanted.n) wanted.resolve();
    });
    const id = await b.listen('ping', (p) => got.push(p));
    let arrived = arrival(1);
    await b.plugin('event', 'emit', { event: 'ping', payload: { n: 1 } });
    await arrived;
    await b.unlisten(id);
    arrived = arrival(2);
    await b.plugin('event', 'emit', { event: 'ping', payload: { n: 2 } });
    await arrived;
    await b.unlisten(stays);
    return { got, all };`);
  assert.deepEqual(r.value, { got: [{ n: 1 }], all: [{ n: 1 }, { n: 2 }] });
});

function opened() {
  const f = path.join(home, 'opened.txt');
  return fs.existsSync(f) ? fs.readFileSync(f, 'utf8').split('\n').filter(Boolean) : [];
}

test('a "_blank" link to an outside address opens in the system handler and the page stays', async () => {
  const r = await driver.page(`
    const a = document.createElement('a');
    a.href = 'https://example.invalid/';
    a.target = '_blank';
    a.textContent = 'outside';
    document.body.appendChild(a);
    const before = location.href;
    a.click();
    a.remove();
    return before;`);
  // The link was decided on once the opener has it; the page is where it was.
  await waitFor('the opener', () => opened().includes('https://example.invalid/'), 60000, 200, driver.ended);
  assert.deepEqual(await driver.page(`return location.href;`), r);
  const refused = await driver.page(
    `return await window.__QUORIX__.plugin('shell', 'open', { path: 'file:///etc/passwd' });`,
  );
  assert.match(refused.error, /does not match the allowed pattern/);
  assert.deepEqual(opened(), ['https://example.invalid/']);
});

test('a foreign top-level navigation never loads in the window', async () => {
  await driver.page(`location.href = 'https://example.invalid/'; return null;`);
  await new Promise((r) => setTimeout(r, 500));
  assert.match(
    await driver.call('GET', `/session/${driver.session}/url`),
    /^quorix:\/\/app\/index\.html(#.*)?$/,
  );
  const r = await driver.page(`return typeof window.__QUORIX__;`);
  assert.deepEqual(r, { value: 'object' });
});

test('an in-call ffmpeg command runs off the window thread: window calls answer meanwhile', async () => {
  const r = await driver.page(
    `
    const b = window.__QUORIX__;
    const order = [];
    const diag = b.invoke('diagnose_clip', { path: arguments[0] }).then((d) => { order.push('diagnose'); return d; });
    const title = await b.plugin('window', 'title');
    order.push('title');
    const size = await b.plugin('window', 'inner_size');
    const d = await diag;
    return { order, title, size, diagnosis: d };`,
    path.join(dirs.mediaCache, 'clip.mp4'),
  );
  assert.ok(!r.error, r.error);
  assert.deepEqual(r.value.order, ['title', 'diagnose']);
  assert.equal(r.value.title, '澜川坊 · AI 短剧智能体');
  assert.deepEqual(r.value.size, { width: 1280, height: 800 });
  assert.ok(r.value.diagnosis && typeof r.value.diagnosis === 'object', JSON.stringify(r.value.diagnosis));
});

test('a folder granted by a command opens to the file-system plug-in; flash_window answers null', async () => {
  const archive = path.join(dirs.documents, 'archive');
  fs.mkdirSync(archive, { recursive: true });
  fs.writeFileSync(path.join(archive, 'a.txt'), 'granted');
  // As if the user had picked the folder in the folder dialog on an earlier run.
  const state = path.join(home, '.local', 'state', 'com.lanchuanfang.quorix');
  fs.mkdirSync(state, { recursive: true });
  fs.writeFileSync(
    path.join(state, 'picked_folders.json'),
    JSON.stringify({ picked: [pickedEntry(archive)], prepared: [] }),
  );
  const r = await driver.page(
    `
    const b = window.__QUORIX__;
    const before = await b.plugin('fs', 'read_text_file', { path: arguments[1] }).catch((e) => 'refused: ' + e);
    await b.invoke('grant_archive_dir', { path: arguments[0] });
    const after = await b.plugin('fs', 'read_text_file', { path: arguments[1] });
    const flash = await b.invoke('flash_window');
    return { before, after, flash };`,
    archive,
    path.join(archive, 'a.txt'),
  );
  assert.ok(!r.error, r.error);
  assert.deepEqual(r.value, {
    before: `refused: forbidden path: ${path.join(archive, 'a.txt')}`,
    after: 'granted',
    flash: null,
  });
});

test('the page cannot write the record of picked folders, and a record it plants grants nothing', async () => {
  const secret = path.join(home, '.ssh');
  fs.mkdirSync(secret, { recursive: true });
  fs.writeFileSync(path.join(secret, 'id'), 'private key');
  const forged = JSON.stringify({ picked: [secret], prepared: [secret] });
  const state = path.join(home, '.local', 'state', 'com.lanchuanfang.quorix');
  const config = path.join(home, '.config', 'com.lanchuanfang.quorix');
  fs.mkdirSync(config, { recursive: true });
  const r = await driver.page(
    `
    const b = window.__QUORIX__;
    const tryIt = (p) => p.then((v) => ({ value: v === undefined ? null : v }), (e) => ({ error: String(e) }));
    return {
      record: await tryIt(b.plugin('fs', 'write_text_file', { path: arguments[0], data: arguments[2] })),
      oldPlace: await tryIt(b.plugin('fs', 'write_text_file', { path: arguments[1], data: arguments[2] })),
      grant: await tryIt(b.invoke('grant_archive_dir', { path: arguments[3] })),
      read: await tryIt(b.plugin('fs', 'read_text_file', { path: arguments[4] })),
    };`,
    path.join(state, 'picked_folders.json'),
    path.join(config, 'picked_folders.json'),
    forged,
    secret,
    path.join(secret, 'id'),
  );
  assert.ok(!r.error, r.error);
  assert.deepEqual(r.value.record, { error: `forbidden path: ${path.join(state, 'picked_folders.json')}` });
  assert.deepEqual(r.value.oldPlace, {
    error: `forbidden path: ${path.join(config, 'picked_folders.json')}`,
  });
  // Even a record planted in the old place by other means is not read.
  fs.writeFileSync(path.join(config, 'picked_folders.json'), forged);
  const again = await driver.page(
    `return await window.__QUORIX__.invoke('grant_archive_dir', { path: arguments[0] }).catch((e) => 'refused: ' + e);`,
    secret,
  );
  assert.match(again.value, /^refused: 目录授权失败: 不是在文件夹对话框中选择的目录/);
  assert.match(r.value.grant.error, /^目录授权失败: 不是在文件夹对话框中选择的目录/);
  assert.deepEqual(r.value.read, { error: `forbidden path: ${path.join(secret, 'id')}` });
  assert.ok(!fs.readFileSync(path.join(state, 'picked_folders.json'), 'utf8').includes('.ssh'));
});

test('localStorage survives closing the window and starting again', async () => {
  const r = await driver.page(
    `localStorage.setItem('quorix_probe', 'kept'); return localStorage.getItem('quorix_probe');`,
  );
  assert.deepEqual(r, { value: 'kept' });
  await driver.page(`window.__QUORIX__.plugin('window', 'close'); return null;`).catch(() => {});
  await driver.closeSession();
  await driver.openSession(AUTOMATION_BIN);
  const again = await driver.page(`return localStorage.getItem('quorix_probe');`);
  assert.deepEqual(again, { value: 'kept' });
  assert.ok(fs.readdirSync(path.join(dirs.webviewData, 'data')).length > 0);
});
