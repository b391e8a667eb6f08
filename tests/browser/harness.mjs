// What every browser test shares: the test server on a temporary folder, headless Chromium, and
// a watch on each page for CSP violations, script errors and alerts.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const SERVER = process.env.PAGES_TEST_SERVER;
export const ARTIFACTS = process.env.TEST_ARTIFACTS || join(process.cwd(), 'test-artifacts');
mkdirSync(ARTIFACTS, { recursive: true });

// Starts the test server in `mode` on a fresh folder; resolves once it listens.
// `host` names the server in the returned URL.
export async function startServer(mode, { prefix = 'browser-', host = '127.0.0.1' } = {}) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const proc = spawn(SERVER, [dir, mode], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const port = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: proc.stdout });
    const timer = setTimeout(() => reject(new Error('server did not start: ' + stderr)), 30000);
    rl.on('line', (line) => {
      const m = /^LISTENING (\d+)$/.exec(line);
      if (m) { clearTimeout(timer); resolve(+m[1]); }
    });
    proc.on('exit', (code) => reject(new Error('server exited ' + code + ': ' + stderr)));
  });
  return {
    url: `http://${host}:${port}`,
    dir,
    stop: async () => {
      proc.stdin.end();
      await new Promise((r) => { proc.once('exit', r); setTimeout(r, 5000); });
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

// Chromium and the test server in `mode` (options as startServer), for a suite's before hook.
// When the server does not start, the browser is closed again.
export async function startSuite(mode, opts) {
  const browser = await launchBrowser();
  try {
    return { browser, server: await startServer(mode, opts) };
  } catch (e) {
    await browser.close();
    throw e;
  }
}

// Closes what a suite started (either may be missing after a failed start).
export async function stopSuite(browser, server) {
  if (browser) await browser.close();
  if (server) await server.stop();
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
export async function expectStartPage(page, base, query = '') {
  const url = base + '/' + query;
  await page.waitForURL(url, { timeout: 15000 });
  const res = await page.request.get(url);
  if (res.status() !== 200) throw new Error(`start page ${url}: ${res.status()}`);
  const title = await page.textContent('.hp-title-page');
  if (title !== 'Dashboard') throw new Error(`start page ${url} shows ${title}`);
}
