// Browser tests of the dashboard and the monitoring page: live figures from the snapshot
// stream, the tabs and charts, hostile host names shown as text, and no CSP violation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ARTIFACTS, signInOn, useSuite } from './harness.mjs';

const suite = useSuite({ mode: 'monitor', prefix: 'monitor-browser-' });
const { problems } = suite;

test('dashboard and monitoring page stay live without CSP violations', async (t) => {
  const page = await suite.newPage({ viewport: { width: 1360, height: 900 } });
  const failed = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(r.status() + ' ' + r.url()); });
  const base = suite.url;
  await signInOn(page, base);

  await t.test('the dashboard fills in from the stream', async () => {
    await page.waitForFunction(() => /%/.test(document.getElementById('db-cpu').textContent));
    // Host figures in German form: a decimal comma and one decimal at most ("66,8 %").
    for (const id of ['db-cpu', 'db-ram', 'db-disk']) assert.match(await page.textContent('#' + id), /^\d{1,3}(,\d)? %$/, id);
    // The one helper every page formats its figures with, on the values that showed raw.
    assert.deepEqual(await page.evaluate(() => [zervNum.ms(10.599999999999994), zervNum.ms(250.4), zervNum.pct(66.79),
      zervNum.share(0), zervNum.share(0.025), zervNum.int(1234567), zervNum.bytes(1536), zervNum.fmt(0.1 + 0.2), zervNum.fmt('x')]),
    ['10,6 ms', '250 ms', '66,8 %', '0,0 %', '2,5 %', '1.234.567', '1,5 KB', '0,3', 'x']);
    await page.waitForFunction(() => document.getElementById('db-through').textContent !== '–');
    assert.equal(await page.textContent('#db-proxies'), '1');
    // The host's name reaches the topology as text only.
    const node = await page.locator('#db-topo-hosts .db-node').first().textContent();
    assert.ok(node.includes('Shop <b>"x"</b>'), node);
    assert.equal(await page.locator('#db-topo-hosts b').count(), 0);
    await page.screenshot({ path: join(ARTIFACTS, 'dashboard.png'), fullPage: true });
  });

  await t.test('the monitoring page from the sidebar: live figures, charts and every tab', async () => {
    // The in-app page swap (no window load event): the charts still start and fill.
    await page.evaluate(() => { window.__sameDocument = true; });
    await page.click('aside[data-shell="sidebar"] a[href="/monitoring"]');
    await page.waitForURL(base + '/monitoring');
    assert.equal(await page.evaluate(() => window.__sameDocument), true, 'an in-app swap, not a page load');
    await page.waitForFunction(() => document.getElementById('mo-time').textContent !== '–');
    await page.waitForFunction(() => {
      const c = window.Chart && window.Chart.getChart(document.getElementById('mo-chart-system'));
      return c && c.data.labels.length > 0 && c.data.datasets[0].data.length > 0;
    });
    for (const id of ['mo-cpu', 'mo-ram', 'mo-disk']) assert.match(await page.textContent('#' + id), /^\d{1,3}(,\d)? %$/, id);
    // The chart's axis speaks German too.
    assert.equal(await page.evaluate(() => window.Chart.getChart(document.getElementById('mo-chart-traffic')).options.scales.y.ticks.callback(1.5)), '1,5');
    await page.screenshot({ path: join(ARTIFACTS, 'monitoring-overview.png'), fullPage: true });
    await page.selectOption('#mo-range', '1h');
    const crumb = async () => (await page.innerText('#hp-titlebar')).replace(/\s+/g, ' ').trim();
    assert.equal(await crumb(), 'Monitoring › Übersicht');
    for (const [tab, label] of [['frontends', 'Frontends'], ['backends', 'Backends'], ['security', 'Sicherheit'], ['sessions', 'Sessions'], ['logs', 'Logs'], ['overview', 'Übersicht']]) {
      await page.click(`.mo-tab[data-tab="${tab}"]`);
      assert.equal(await page.isVisible(`.mo-panel[data-panel="${tab}"]`), true, tab);
      // The title bar follows the tab.
      assert.equal(await crumb(), 'Monitoring › ' + label);
      await page.screenshot({ path: join(ARTIFACTS, `monitoring-${tab}.png`), fullPage: true });
    }
    await page.click('.mo-tab[data-tab="sessions"]');
    await page.locator('#mo-sessions td', { hasText: 'Keine Sitzungen.' }).waitFor();
    await page.click('.mo-tab[data-tab="security"]');
    await page.locator('#mo-active li', { hasText: 'Keine aktiven Sperren.' }).waitFor();
    await page.click('#mo-pause');
    assert.equal(await page.textContent('#mo-pause'), 'Fortsetzen');
  });

  assert.deepEqual(problems, [], 'no CSP violations, script errors or alerts');
  assert.deepEqual(failed, [], 'no failed requests');
});
