// The development server's web console in headless Chromium: the server and a listening client
// of the module run as programs, the page is opened as a developer would, and what it shows is
// checked against what the module does. Run by ctest (tests/browser/CMakeLists.txt), which passes
// the programs' paths and the output folder in the environment:
//   ZOR_SERVER_PROGRAM  omninotify-server
//   ZOR_OMNINOTIFY      omninotify
//   ZOR_CHROMIUM        the browser
//   ZOR_OUTPUT_DIR      where the screenshots go
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

// Long enough for a sanitizer build on a loaded machine; only a failing run waits it out.
const WAIT_MS = 30000;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this test through ctest`);
  return value;
}

let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch (error) {
  console.error(
    `puppeteer-core is not installed (${error.message}): ./scripts/test installs it, or run ` +
      '`npm ci` in tests/browser');
  process.exit(1);
}

const serverProgram = required('ZOR_SERVER_PROGRAM');
const omninotify = required('ZOR_OMNINOTIFY');
const chromium = required('ZOR_CHROMIUM');
const outputDir = required('ZOR_OUTPUT_DIR');
if (!existsSync(chromium)) {
  console.error(`no browser at ${chromium}: ./scripts/test installs the Debian package chromium`);
  process.exit(1);
}

let step = 'starting';
const children = [];

// A program run as a child, its output kept.
function run(program, args, env = {}) {
  const child = spawn(program, args, {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, out: '', err: '', exited: null };
  child.stdout.on('data', (data) => { run.out += data; });
  child.stderr.on('data', (data) => { run.err += data; });
  run.exit = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      run.exited = { code, signal };
      resolve(run.exited);
    });
  });
  children.push(run);
  return run;
}

async function until(what, condition) {
  const deadline = Date.now() + WAIT_MS;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function stop(run, signal) {
  if (run.exited) return run.exited;
  run.child.kill(signal);
  const timer = setTimeout(() => run.child.kill('SIGKILL'), 5000);
  const exited = await run.exit;
  clearTimeout(timer);
  return exited;
}

// A POST as a program would make it, with the headers given.
function post(url, headers, body) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method: 'POST', headers }, (response) => {
      let text = '';
      response.on('data', (data) => { text += data; });
      response.on('end', () => resolve({ status: response.statusCode, body: text }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

async function state(base) {
  const response = await fetch(`${base}/api/state`);
  return response.json();
}

const profile = mkdtempSync(path.join(tmpdir(), 'omninotify-console-'));
let browser;
let foreignSite;
let server;
let listener;
const pageProblems = [];

try {
  step = 'starting the server';
  server = run(serverProgram, ['--port', '0', '-v']);
  await until('the server to print its URL', () => server.out.includes('\n') || server.exited);
  const base = server.out.split('\n')[0];
  assert.match(base, /^http:\/\/127\.0\.0\.1:\d+$/, `server output: ${server.out}${server.err}`);
  const moduleEnv = { LumoraUrl: base, ZOR_USER_ID: 'alice', Cloud: '' };

  step = 'starting a listening client through the module';
  listener = run(omninotify, ['listen', 'build.done'], moduleEnv);

  step = 'opening the console';
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: profile,
    // No sandbox: the suite runs as root on CI, where Chromium refuses to start with one.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
      '--no-default-browser-check', '--lang=en-US'],
  });
  const page = await browser.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warn') {
      pageProblems.push(`console ${message.type()}: ${message.text()}`);
    }
  });
  page.on('pageerror', (error) => pageProblems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => {
    pageProblems.push(`request failed: ${request.url()} ${request.failure()?.errorText}`);
  });
  await page.setViewport({ width: 1280, height: 880 });
  const answer = await page.goto(`${base}/`, { waitUntil: 'load' });
  assert.equal(answer.status(), 200);
  await page.waitForFunction(() => document.getElementById('live').textContent === 'live',
    { timeout: WAIT_MS });

  step = 'seeing the client appear';
  const rowsOf = (table) => page.$$eval(`#${table} tbody tr`,
    (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
  // Waits for a row of `table` whose cells at the given indexes hold the given texts.
  const waitForRow = (table, cells) => page.waitForFunction(
    (table, cells) => [...document.querySelectorAll(`#${table} tbody tr`)].some(
      (row) => Object.entries(cells).every(([i, text]) => row.cells[i]?.textContent === text)),
    { timeout: WAIT_MS }, table, cells);
  await waitForRow('clients', { 1: 'alice' });
  const [client] = (await rowsOf('clients')).filter((cells) => cells[1] === 'alice');
  assert.equal(client[3], 'en', `client row: ${client}`);
  assert.match(client[5], /^127\.0\.0\.1:\d+$/, `client row: ${client}`);
  assert.match(client[4], /\(\d+\u00a0s\)$/, `client row: ${client}`);

  step = 'subscribing through the module';
  const subscribe = run(omninotify, ['subscribe', 'project-42'], moduleEnv);
  assert.deepEqual(await subscribe.exit, { code: 0, signal: null }, subscribe.err);
  await waitForRow('subscriptions', { 0: 'project-42', 2: 'alice' });

  step = 'checking the payload as JSON';
  await page.type('#key', 'build.done');
  await page.type('#payload', '{"id":');
  await page.waitForFunction(
    () => document.getElementById('payload-check').textContent.startsWith('looks like JSON'),
    { timeout: WAIT_MS });
  await page.focus('#payload');
  await page.keyboard.down('Control');
  await page.keyboard.press('Enter');
  await page.keyboard.up('Control');
  await page.waitForFunction(
    () => document.getElementById('publish-answer').textContent.startsWith('Not sent'),
    { timeout: WAIT_MS });
  // The parser's complaint once, under the payload; the answer only refers to it.
  const complaint = await page.$eval('#payload-check', (node) => node.textContent);
  const shownTimes = await page.evaluate(
    (text) => document.body.innerText.split(text).length - 1, complaint.split(': ').pop());
  assert.equal(shownTimes, 1, `the JSON error "${complaint}" is shown ${shownTimes} times`);
  await page.type('#payload', '7}');
  await page.waitForFunction(
    () => document.getElementById('payload-check').textContent === 'valid JSON',
    { timeout: WAIT_MS });
  assert.equal((await state(base)).published.length, 0, 'a payload refused by the page was sent');

  step = 'publishing to the token from the form, with the keyboard';
  await page.click('input[name="target"][value="token"]');
  await page.type('#token', 'project-42');
  await page.focus('#key');
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    () => document.getElementById('publish-answer').textContent.includes('reached 1 client'),
    { timeout: WAIT_MS });

  step = 'seeing the notification reach the client';
  await until('the listener to print the notification',
    () => /build\.done\s+\{"id":7\}/.test(listener.out) || listener.exited);
  assert.match(listener.out, /build\.done\s+\{"id":7\}/, listener.err);

  step = "seeing the notification in the page's log";
  await waitForRow('log', { 1: 'build.done', 2: 'token project-42', 3: '1 client' });
  // In UTC, as `omninotify listen` prints times, and said so.
  const [logged] = await rowsOf('log');
  assert.match(logged[0], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/, `log row: ${logged}`);
  assert.equal(await page.$eval('#log thead th', (th) => th.textContent), 'Time (UTC)');

  step = "seeing each client's session";
  const aliceSession = (await state(base)).clients.find((c) => c.user === 'alice').session;
  // One notification reached it: its session keeps it.
  await waitForRow('clients', { 1: 'alice', 6: aliceSession.slice(0, 8), 7: '1 (#1)' });

  step = 'seeing the session of a client that was lost wait for it, with what it keeps';
  const lost = run(omninotify, ['listen', 'build.done'], { ...moduleEnv, ZOR_USER_ID: 'bob' });
  await waitForRow('clients', { 1: 'bob' });
  const bobSession = (await state(base)).clients.find((c) => c.user === 'bob').session;
  // Killed, it sends no close frame: a loss, which its session outlives.
  await stop(lost, 'SIGKILL');
  await waitForRow('dropped', { 0: bobSession.slice(0, 8), 1: 'bob', 5: 'nothing' });
  const kept = await post(`${base}/api/publish`, { 'Content-Type': 'application/json' },
    JSON.stringify({ key: 'build.done', payload: '{"id":8}', users: ['bob'] }));
  assert.deepEqual([kept.status, JSON.parse(kept.body)], [200, { delivered: 0, reached: 0 }], kept.body);
  const bob = (await state(base)).sessions.find((s) => s.id === bobSession);
  assert.deepEqual([bob.connected, bob.kept.count, bob.lastSeq], [false, 1, 1], JSON.stringify(bob));
  await waitForRow('dropped', { 0: bobSession.slice(0, 8), 5: `1 (#1, ${bob.kept.bytes} bytes)` });

  step = 'taking the screenshots';
  await page.screenshot({ path: path.join(outputDir, 'console.png') });
  await page.setViewport({ width: 400, height: 880 });
  const overflow = await page.evaluate(
    () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than a narrow window`);
  await page.screenshot({ path: path.join(outputDir, 'console-narrow.png'), fullPage: true });
  // In one column, the form comes before the tables, on the first screen.
  const layout = await page.evaluate(() => ({
    form: document.getElementById('publish-form').getBoundingClientRect().top + window.scrollY,
    tables: [...document.querySelectorAll('table')].filter((t) => !t.hidden)
      .map((t) => t.getBoundingClientRect().top + window.scrollY),
    screen: window.innerHeight,
  }));
  assert.ok(layout.form < layout.screen && layout.tables.every((top) => top > layout.form),
    `narrow layout: ${JSON.stringify(layout)}`);
  // What a session keeps stays on one line, however narrow the window.
  const keptLines = await page.$$eval('td.kept', (cells) => cells.map((td) => {
    const range = document.createRange();
    range.selectNodeContents(td);
    return [td.textContent, new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size];
  }));
  assert.ok(keptLines.length >= 2 && keptLines.every(([, lines]) => lines === 1),
    `Kept cells and their lines: ${JSON.stringify(keptLines)}`);
  const unlabelled = await page.$$eval('input:not([type="radio"]), textarea, select',
    (fields) => fields.filter((field) => field.labels.length === 0).map((field) => field.id));
  assert.deepEqual(unlabelled, [], 'form fields without a label');

  step = 'publishing from a page of another origin';
  foreignSite = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end('<!doctype html><title>another site</title><p>another site');
  });
  await new Promise((resolve) => foreignSite.listen(0, '127.0.0.1', resolve));
  const foreignOrigin = `http://127.0.0.1:${foreignSite.address().port}`;
  const foreignPage = await browser.newPage();
  await foreignPage.goto(`${foreignOrigin}/`);
  const attempts = await foreignPage.evaluate(async (target) => {
    const body = JSON.stringify({ key: 'build.done', payload: 'from another site' });
    const results = [];
    // As a script of that site would: readable (CORS), and blind (no-cors), which is enough to
    // publish if the server took it.
    for (const mode of ['cors', 'no-cors']) {
      try {
        const response = await fetch(`${target}/api/publish`, { method: 'POST', mode, body });
        results.push(`${mode}: answered ${response.status} (${response.type})`);
      } catch (error) {
        results.push(`${mode}: failed (${error.message})`);
      }
    }
    return results;
  }, base);
  assert.match(attempts[0], /^cors: failed/, attempts.join('; '));
  const refused = await post(`${base}/api/publish`,
    { Origin: foreignOrigin, 'Content-Type': 'text/plain' },
    JSON.stringify({ key: 'build.done', payload: 'from another site' }));
  assert.equal(refused.status, 403, refused.body);
  const after = await state(base);
  assert.equal(after.published.length, 2, `published: ${JSON.stringify(after.published)}`);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.doesNotMatch(listener.out, /from another site/);
  await foreignPage.close();

  step = 'showing text as it is';
  await page.setViewport({ width: 1280, height: 880 });
  const tricky = run(omninotify, ['listen', 'build.done'],
    { ...moduleEnv, ZOR_USER_ID: 'admin\u202Egnp.exe' });
  await waitForRow('clients', { 1: 'admin⟨U+202E⟩gnp.exe' });
  const published = async (payload) => {
    const reply = await post(`${base}/api/publish`, { 'Content-Type': 'application/json' },
      JSON.stringify({ key: 'text.check', payload, users: ['zw\u200Bj'] }));
    assert.equal(reply.status, 200, reply.body);
  };
  // 800 bytes, whole; 1001 bytes, cut before the last character; a joiner inside an emoji stays.
  await published('\u00e9'.repeat(400));
  await published(`${'a'.repeat(999)}\u00e9`);
  await published('\u{1F469}\u200D\u{1F4BB} \u2066x\u2069');
  await waitForRow('log', { 2: 'zw⟨U+200B⟩j', 4: '\u{1F469}\u200D\u{1F4BB} ⟨U+2066⟩x⟨U+2069⟩' });
  const payloads = (await rowsOf('log')).filter((cells) => cells[1] === 'text.check')
    .map((cells) => cells[4]);
  assert.deepEqual(payloads.slice(1), [`${'a'.repeat(999)} …`, '\u00e9'.repeat(400)]);
  await stop(tricky, 'SIGINT');

  step = 'checking the console page had no errors';
  assert.deepEqual(pageProblems, []);

  step = 'seeing a console past the limit of event streams told why';
  const small = run(serverProgram, ['--port', '0', '--max-event-streams', '1']);
  await until('the second server to print its URL', () => small.out.includes('\n') || small.exited);
  const smallBase = small.out.split('\n')[0];
  const first = await browser.newPage();
  await first.goto(`${smallBase}/`);
  await first.waitForFunction(() => document.getElementById('live').textContent === 'live',
    { timeout: WAIT_MS });
  const second = await browser.newPage();
  await second.goto(`${smallBase}/`);
  await second.waitForFunction(
    () => /refused live updates \(503\): too many event streams/.test(
      document.getElementById('live').textContent), { timeout: WAIT_MS });
  await first.close();
  // The one refused tries again, and gets in once the other has gone.
  await second.waitForFunction(() => document.getElementById('live').textContent === 'live',
    { timeout: WAIT_MS });
  await second.close();
  await stop(small, 'SIGTERM');

  step = 'publishing while the server is down';
  const serverExit = await stop(server, 'SIGTERM');
  assert.deepEqual(serverExit, { code: 0, signal: null }, server.err);
  await page.waitForFunction(
    () => document.getElementById('live').textContent.includes('not reachable'),
    { timeout: WAIT_MS });
  await page.click('input[name="target"][value="everyone"]');
  await page.click('#publish-button');
  await page.waitForFunction(
    () => document.getElementById('publish-answer').textContent.includes('does not answer'),
    { timeout: WAIT_MS });
  const downAnswer = await page.$eval('#publish-answer', (node) => node.textContent);
  assert.doesNotMatch(downAnswer, /Failed to fetch/);
  assert.ok(downAnswer.includes(base), downAnswer);
  step = 'done';
  console.log(`console test passed; screenshots in ${outputDir}`);
} catch (error) {
  console.error(`console test failed while ${step}: ${error.stack || error}`);
  if (pageProblems.length) console.error(`console page problems:\n  ${pageProblems.join('\n  ')}`);
  for (const child of children) {
    console.error(`--- ${child.child.spawnargs.join(' ')}\n${child.out}${child.err}`);
  }
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  if (foreignSite) foreignSite.close();
  if (listener) await stop(listener, 'SIGINT');
  if (server) {
    const exited = await stop(server, 'SIGTERM');
    if (step === 'done' && exited.code !== 0) {
      console.error(`the server exited with ${JSON.stringify(exited)}:\n${server.err}`);
      process.exitCode = 1;
    }
  }
  for (const child of children) if (!child.exited) await stop(child, 'SIGKILL');
  rmSync(profile, { recursive: true, force: true });
}
