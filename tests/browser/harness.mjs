// What every browser suite shares: headless Chromium and the server it drives (the test server
// on a temporary folder, or the real binary beside a real HAProxy), started before the suite's
// tests and stopped after them; a watch on each page for CSP violations, script errors and
// alerts; and signing in through the login page.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));

export const SERVER = process.env.PAGES_TEST_SERVER;
export const ROOTED = process.env.DODIVE_ROOTED;
export const ARTIFACTS = process.env.TEST_ARTIFACTS || join(process.cwd(), 'test-artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

// The administrator's password on the test server's databases.
export const ADMIN_PW = 'admin-pass-1';

// How long any one wait of a browser suite may take before it fails: a start of a server, a
// sign-in, a page's answer, a reload of HAProxy, a screenshot. Each wait ends as soon as its
// state is there; the ceiling only bounds a state that never comes, and lies far above what a
// host pinned to two busy cores needs (Playwright's own default is 30 s).
export const CEILING = 180000;

// Starts the test server in `mode` on a fresh folder; resolves once it listens. `host` names the
// server in the returned URL; `env` is added to the server's environment. restart() stops it,
// runs `whileStopped` and starts it again on the same folder and port, with `env` added.
export async function startServer(mode, { prefix = 'browser-', host = '127.0.0.1', env = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  let proc;
  let port = 0;
  const launch = (more) => new Promise((resolve, reject) => {
    const penv = { ...process.env, ...env, ...more };
    if (port) penv.PAGES_TEST_PORT = String(port);
    proc = spawn(SERVER, [dir, mode], { stdio: ['pipe', 'pipe', 'pipe'], env: penv });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => reject(new Error(`server did not print LISTENING within ${CEILING / 1000} s: ` + stderr)), CEILING);
    createInterface({ input: proc.stdout }).on('line', (line) => {
      const m = /^LISTENING (\d+)$/.exec(line);
      if (m) { clearTimeout(timer); port = +m[1]; resolve(); }
    });
    proc.on('exit', (code) => reject(new Error('server exited ' + code + ': ' + stderr)));
  });
  const halt = async () => {
    const p = proc;
    if (p.exitCode !== null || p.signalCode !== null) return;
    p.stdin.end();
    await exited(p);
  };
  try {
    await launch({});
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  return {
    get url() { return `http://${host}:${port}`; },
    dir,
    restart: async ({ env: more = {}, whileStopped } = {}) => {
      await halt();
      if (whileStopped) await whileStopped();
      await launch(more);
    },
    stop: async () => {
      await halt();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Debian's aiosmtpd (plain SMTP, no AUTH) on loopback, writing each message it receives to a
// fresh folder as <n>.eml; resolves once it listens.
export async function startSMTP(prefix = 'smtp-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const proc = spawn('/usr/bin/python3', [join(HERE, '..', 'alert', 'smtpd.py'), dir], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const port = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: proc.stdout });
    const timer = setTimeout(() => reject(new Error(`smtpd did not print READY within ${CEILING / 1000} s`)), CEILING);
    rl.on('line', (line) => {
      const m = /^READY (\d+)$/.exec(line);
      if (m) { clearTimeout(timer); resolve(+m[1]); }
    });
    proc.on('exit', (code) => reject(new Error('smtpd exited ' + code)));
  });
  return {
    port,
    dir,
    has: (n) => existsSync(join(dir, n + '.eml')),
    stop: async () => {
      proc.stdin.end();
      await exited(proc);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Resolves once `p` has exited; one that has not within the ceiling is killed, so a restart on
// the same port or folder never meets the process before it.
async function exited(p) {
  if (p.exitCode !== null || p.signalCode !== null) return;
  const gone = new Promise((r) => p.once('exit', r));
  let timer;
  const late = new Promise((r) => { timer = setTimeout(() => r('late'), CEILING); });
  if ((await Promise.race([gone, late])) === 'late') {
    p.kill('SIGKILL');
    await gone;
  }
  clearTimeout(timer);
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One command on the HAProxy stats socket; the answer, or '' when none came.
function haproxyCommand(sock, cmd) {
  return new Promise((resolve) => {
    let out = '';
    const c = createConnection(sock);
    c.setTimeout(2000, () => c.destroy());
    c.on('connect', () => c.write(cmd + '\n'));
    c.on('data', (d) => { out += d; });
    c.on('close', () => resolve(out));
    c.on('error', () => resolve(''));
  });
}

async function until(what, fn, ms = CEILING) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return;
    await sleep(100);
  }
  throw new Error(`${what} did not come within ${ms / 1000} s`);
}

// The real appliance: a real HAProxy in master-worker mode and the dodive binary beside it,
// every fixed host location under a temporary folder (dodive_rooted). Suites that use it run
// inside a private network namespace (the generated HAProxy configuration binds fixed ports),
// see CMakeLists.txt. The administrator "admin" gets `adminPassword` (the first start creates
// it). Resolves once /healthz answers.
export async function startAppliance({ adminPassword, prefix = 'appliance-' }) {
  if (!ROOTED) throw new Error('DODIVE_ROOTED must name dodive_rooted');
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const root = join(dir, 'root');
  const cfg = join(root, 'etc/haproxy/haproxy.cfg');
  const sock = join(root, 'run/haproxy/admin.sock');
  for (const d of ['etc/haproxy/certs', 'run/haproxy', 'var/lib/dodi-ve']) mkdirSync(join(root, d), { recursive: true });
  writeFileSync(cfg, `global\n    stats socket ${sock} mode 660 level admin\n\ndefaults\n    mode http\n` +
    '    timeout connect 5s\n    timeout client 30s\n    timeout server 30s\n');
  const haproxy = spawn('haproxy', ['-W', '-db', '-f', cfg, '-p', join(root, 'run/haproxy/master.pid'),
    '-S', join(dir, 'master.sock')], { stdio: ['ignore', 'ignore', 'ignore'] });
  await until('HAProxy answering "show info" on its stats socket', async () => existsSync(sock) && (await haproxyCommand(sock, 'show info')).includes('Pid:'));

  const port = await freePort();
  const logPath = join(dir, 'server.log');
  const log = openSync(logPath, 'a');
  const env = { ...process.env, ZERV_ADMIN_PASS: adminPassword };
  delete env.NOTIFY_SOCKET;
  const server = spawn(ROOTED, [root, '--db', join(root, 'var/lib/dodi-ve/zerv.db'),
    '--addr', `127.0.0.1:${port}`, '--haproxy-config', cfg, '--haproxy-socket', sock,
    '--cert-dir', join(root, 'etc/haproxy/certs')], { stdio: ['ignore', log, log], env });
  let exitCode = null;
  server.on('exit', (code) => { exitCode = code; });
  const url = `http://127.0.0.1:${port}`;
  try {
    await until('/healthz answering 200', async () => {
      if (exitCode !== null) throw new Error('server exited ' + exitCode + ': ' + readFileSync(logPath, 'utf8'));
      try { return (await fetch(url + '/healthz')).ok; } catch { return false; }
    });
  } catch (e) {
    haproxy.kill('SIGKILL');
    throw e;
  }
  return {
    url,
    dir,
    root,
    log: () => readFileSync(logPath, 'utf8'),
    // Stops HAProxy alone (its master and workers), as an operator or a crash would.
    stopHAProxy: async () => {
      if (haproxy.exitCode === null && haproxy.signalCode === null) {
        haproxy.kill('SIGTERM');
        await exited(haproxy);
      }
    },
    stop: async () => {
      for (const p of [server, haproxy]) {
        if (p.exitCode === null && p.signalCode === null) {
          p.kill('SIGTERM');
          await exited(p);
        }
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  assert.ok(SERVER, 'PAGES_TEST_SERVER must name the test server');
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Records CSP violations and script errors of `page` in `problems`, and accepts every dialog;
// with `alerts`, an alert counts as a problem too.
export function watchPage(page, problems, { alerts = true } = {}) {
  page.on('console', (m) => {
    if (/Content.Security.Policy/i.test(m.text())) problems.push('CSP: ' + m.text());
  });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  page.on('dialog', async (d) => {
    if (alerts && d.type() === 'alert') problems.push('alert: ' + d.message());
    await d.accept();
  });
}

// Follows a link of the shell (sidebar, tab bar, a page's own link), which nav.js turns into a
// swap of the content area: clicks `link` (a selector or a locator) and resolves once the new
// page has run its scripts and Alpine has started on it (nav.js then fires "zerv-navigated").
// The address changes before that, so a wait for the URL alone may act on controls that have
// no handlers yet.
export async function followLink(page, link) {
  await page.evaluate(() => {
    window.__zervArrived = false;
    if (!window.__zervArrivedWatch) {
      window.__zervArrivedWatch = true;
      document.addEventListener('zerv-navigated', () => { window.__zervArrived = true; });
    }
  });
  if (typeof link === 'string') await page.click(link);
  else await link.click();
  await page.waitForFunction(() => window.__zervArrived === true);
}

// After a sign-in the browser lands on the start page "/" (the dashboard), which answers 200;
// `query` is the query text the redirect carries, if any.
// Waits until the security layer's switch shows `on` and the server has answered: the switch
// flips at the click and stays disabled until the answer (which may flip it back).
export async function layerSwitchSettled(page, on) {
  await page.waitForFunction((want) => {
    const s = document.querySelector('.hp-layer-switch .hp-switch');
    return s !== null && s.getAttribute('aria-checked') === want && !s.disabled;
  }, on ? 'true' : 'false');
}

export async function expectStartPage(page, base, query = '') {
  const url = base + '/' + query;
  await page.waitForURL(url, { timeout: CEILING });
  const res = await page.request.get(url);
  if (res.status() !== 200) throw new Error(`start page ${url}: ${res.status()}`);
  const title = await page.textContent('.hp-title-page');
  if (title !== 'Dashboard') throw new Error(`start page ${url} shows ${title}`);
}

// Fills in and sends the sign-in form of `base` on `page`; waits for no answer.
export async function submitLogin(page, base, username, password) {
  await page.goto(base + '/login');
  await page.fill('input[name="username"]', username);
  await page.fill('input[name="password"]', password);
  await page.click('#login-submit');
}

// Signs `page` in through the sign-in page of `base`: with `startPage` the browser must land on
// the start page (expectStartPage), else it only has to leave the sign-in page.
export async function signInOn(page, base, { username = 'admin', password = ADMIN_PW, startPage = true } = {}) {
  await submitLogin(page, base, username, password);
  if (startPage) await expectStartPage(page, base);
  else await page.waitForURL((u) => !u.pathname.startsWith('/login'), { timeout: CEILING });
}

// One statement against the running server's database, as the sqlite3 shell: it waits for the
// server's write lock (the shell's own default is to fail at once) and throws with the shell's
// message. Returns what the shell printed.
export function dbExec(dir, sql) {
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 30000', join(dir, 'dodive.db'), sql], { encoding: 'utf8' });
  assert.equal(r.status, 0, `sqlite3: ${r.stderr}`);
  return r.stdout;
}

// Each page notes the toasts the shell shows (kind and text, in order), since a toast leaves
// after seven seconds: on a busy host a test may look only after it has gone.
function noteToasts() {
  if (window.__toastsSeen) return;
  window.__toastsSeen = [];
  new MutationObserver((changes) => {
    for (const c of changes) {
      for (const n of c.addedNodes) {
        if (n.nodeType !== 1 || !n.matches('#zerv-toasts > .zt')) continue;
        const kind = ['ok', 'err', 'warn', 'info'].find((k) => n.classList.contains('zt-' + k)) || '';
        const msg = n.querySelector('.zt-msg');
        window.__toastsSeen.push({ kind, text: msg ? msg.textContent : '' });
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

// From the next page load on, `page` notes its toasts for toastShown. Not for pages that embed
// a sandboxed frame: the note would run there too and be refused with a console message; there
// noteToastsHere notes them from the moment it is called.
export async function noteToastsOn(page) {
  await page.addInitScript(noteToasts);
}

// The page's current document notes its toasts from now on (until it is left).
export async function noteToastsHere(page) {
  await page.evaluate(noteToasts);
}

// Waits until the page (noted by noteToastsOn or noteToastsHere) has shown a toast of `kind`
// ('ok', 'err', 'warn', 'info'; '' for any) whose text matches `pattern` (a RegExp, or a text
// it holds, as Playwright's hasText takes it), whether or not it is still on screen, and
// returns its text. Each toast answers one wait: two saves that say the same are waited for
// twice.
export async function toastShown(page, kind, pattern) {
  const re = pattern instanceof RegExp ? [pattern.source, pattern.flags] : null;
  const found = await page.waitForFunction(([k, re, text]) => {
    const norm = (t) => t.replace(/\s+/g, ' ').trim().toLowerCase();
    const match = re ? (t) => new RegExp(re[0], re[1]).test(t) : (t) => norm(t).includes(norm(text));
    const seen = window.__toastsSeen || [];
    const i = seen.findIndex((t) => !t.taken && (k === '' || t.kind === k) && match(t.text));
    if (i < 0) return false;
    seen[i].taken = true;
    return { text: seen[i].text };
  }, [kind, re, re ? '' : pattern]);
  return (await found.jsonValue()).text;
}

// The toasts the page's current document has shown so far (kind and text, in order).
export async function toastsSeen(page) {
  return page.evaluate(() => (window.__toastsSeen || []).map(({ kind, text }) => ({ kind, text })));
}

// One suite's Chromium and server, registered as the suite's before and after hooks. The server
// is the test server in `mode` (options as startServer), or what `start` resolves to (a handle
// with url, dir and stop); none without either. `setUp` runs before they start (the suite's own
// peers), `tearDown` after they stop. Every page the suite opens through it is watched, and
// what the watch sees collects in `problems`.
export function useSuite({ mode, prefix, host, env, start, setUp, tearDown } = {}) {
  const stopping = [];
  const suite = {
    browser: null,
    server: null,
    problems: [],
    get url() { return suite.server.url; },
    // Another test server for this suite, stopped after its tests.
    async startServer(m, opts = {}) {
      const s = await startServer(m, { prefix, host, ...opts });
      stopping.push(s);
      return s;
    },
    // A fresh page in a German desktop context (`context` adds to the context's options),
    // watched for problems unless `watch` is false (else it holds watchPage's options).
    async newPage({ viewport = { width: 1280, height: 900 }, context = {}, watch = {} } = {}) {
      const ctx = await suite.browser.newContext({ viewport, locale: 'de-DE', ...context });
      // Every action, navigation and wait of the context's pages (the sign-in form, a click
      // that leads to a reload, a screenshot of a long page) gets the suite's ceiling.
      ctx.setDefaultTimeout(CEILING);
      ctx.setDefaultNavigationTimeout(CEILING);
      const page = await ctx.newPage();
      if (watch) watchPage(page, suite.problems, watch);
      return page;
    },
    // A fresh page (options as newPage) signed in to the suite's server, options as signInOn.
    async signIn({ username, password, startPage, ...pageOpts } = {}) {
      const page = await suite.newPage(pageOpts);
      await signInOn(page, suite.url, { username, password, startPage });
      return page;
    },
  };
  before(async () => {
    if (setUp) await setUp();
    suite.browser = await launchBrowser();
    if (start) suite.server = await start();
    else if (mode) suite.server = await startServer(mode, { prefix, host, env });
  });
  after(async () => {
    if (suite.browser) await suite.browser.close();
    for (const s of [suite.server, ...stopping]) if (s) await s.stop();
    if (tearDown) await tearDown();
  });
  return suite;
}
