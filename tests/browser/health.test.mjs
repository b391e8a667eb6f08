// Browser tests of the health page ("Zustand"), the monitoring page's live log and the
// dashboard's full-screen topology: cards and talkers from the report, a refresh answered by
// the sign-in redirect keeps the last report, the "</script>" path of a finding stays text,
// the live log starts, shows lines and stops, and host names stay text in the topology.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, useSuite } from './harness.mjs';

const suite = useSuite({ mode: 'health', prefix: 'health-browser-' });
const { problems } = suite;

test('health page and live log', async (t) => {
  const page = await suite.signIn({ viewport: { width: 1360, height: 900 } });
  const base = suite.url;

  await t.test('the dashboard topology opens full screen', async () => {
    await page.click('#db-topo-full-open');
    const node = page.locator('#db-topo-full-hosts .db-node').first();
    await node.waitFor();
    assert.ok((await node.textContent()).includes('Shop <b>"x"</b>'));
    assert.equal(await page.locator('#db-topo-full-hosts b').count(), 0);
    await page.screenshot({ path: join(ARTIFACTS, 'dashboard-topology-full.png') });
    await page.click('#db-topo-full-close');
    assert.equal(await page.isVisible('#db-topo-full'), false);
  });

  await t.test('the Logs tab follows the live log', async () => {
    await page.goto(base + '/monitoring');
    await page.click('.mo-tab[data-tab="logs"]');
    const btn = page.locator('button', { hasText: 'Live-Logs starten' });
    await btn.click();
    // The tailer's status line in German, naming the file it follows.
    const status = page.locator('#mo-log div').first();
    await status.waitFor();
    assert.equal(await status.textContent(), '[dodi-ve] Lese laufend mit: ' + join(suite.server.dir, 'haproxy-requests.log'));
    appendFileSync(join(suite.server.dir, 'haproxy-requests.log'),
      'Dec 15 00:00:00 gw haproxy[1]: 10.0.0.1:1 [x] fe be_http_shop/app1 0/0/0/1/1 502 0 "GET /fail/</script><img src=x onerror=alert(2)> HTTP/1.1"\n');
    const line = page.locator('#mo-log div', { hasText: 'GET /fail/</script>' });
    await line.waitFor();
    assert.equal(await line.getAttribute('data-level'), 'error');
    assert.equal(await page.locator('#mo-log img').count(), 0);
    await page.screenshot({ path: join(ARTIFACTS, 'monitoring-live-log.png'), fullPage: true });
    await page.locator('button', { hasText: 'Live-Logs stoppen' }).click();
    await page.locator('button', { hasText: 'Live-Logs starten' }).waitFor();
  });

  await t.test('the health page shows cards and talkers as text', async () => {
    await page.goto(base + '/monitoring/zustand');
    await page.locator('.zu-finding').first().waitFor();
    assert.equal(await page.textContent('#zu-overall'), 'kritisch');
    assert.equal(await page.textContent('#zu-count-critical'), '1');
    assert.equal(await page.textContent('#zu-count-warning'), '1');
    assert.equal(await page.textContent('#zu-count-info'), '0');
    assert.equal(await page.textContent('#zu-sentence'), '2 Befunde, nach Schwere unten.');
    const first = page.locator('.zu-finding').first();
    assert.equal(await first.getAttribute('data-key'), 'backend_errors:be_http_shop');
    assert.ok((await first.textContent()).includes('shop beantwortet 100,0 % der Anfragen mit einem Serverfehler (20 von 20 in den letzten fünf Minuten).'));
    assert.ok((await first.locator('.zu-ev-label').first().textContent()).includes('GET /fail/</script><svg/onload=alert(1)>'));
    assert.equal(await page.locator('#zustand-page svg').count(), 0, 'no injected element');
    const rows = page.locator('#zu-talkers tbody tr');
    assert.equal(await rows.count(), 2);
    assert.equal(await rows.nth(0).locator('td').first().textContent(), '127.0.0.1');
    assert.equal(await rows.nth(0).locator('td').nth(1).textContent(), '–');
    assert.equal(await rows.nth(0).locator('td').nth(2).textContent(), '300');
    await page.screenshot({ path: join(ARTIFACTS, 'zustand.png'), fullPage: true });
  });

  await t.test('a refresh answered by the login page keeps the last report', async () => {
    await page.context().clearCookies();
    const refresh = (r) => r.url().includes('/api/monitoring/zustand');
    const answered = await page.waitForResponse(refresh);
    assert.equal(answered.status(), 303);
    assert.equal(answered.headers()['location'], '/login');
    // The page has dealt with that answer once it asks again (every ten seconds).
    await page.waitForRequest(refresh);
    assert.equal(await page.locator('.zu-finding').count(), 2);
    assert.equal(await page.textContent('#zu-overall'), 'kritisch');
    assert.equal(new URL(page.url()).pathname, '/monitoring/zustand');
  });

  assert.deepEqual(problems, [], 'no CSP violations, script errors or dialogs');
});
