// Browser test of the security overview and the CrowdSec wizard card: the merged table with
// its layer chips and host selector, texts from the store shown as text, the CrowdSec page with
// its switch, form and setup card.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ARTIFACTS, CEILING, dbExec, followLink, layerSwitchSettled, noteToastsOn, toastShown, toastsSeen, useSuite } from './harness.mjs';

const suite = useSuite({ mode: 'security', prefix: 'security-browser-' });
const { problems } = suite;

test('the security overview and the CrowdSec setup card', async (t) => {
  const page = await suite.signIn();
  await noteToastsOn(page);

  await t.test('chips and host filter', async () => {
    await page.goto(suite.url + '/security');
    await page.waitForFunction(() => document.querySelector('#sec-updated').textContent !== '–');
    const rows = () => page.locator('#sec-table tbody tr');
    assert.equal(await rows().count(), 3);
    assert.equal((await page.textContent('#sec-chips [data-layer="*"] .hp-chip-n')).trim(), '3');
    assert.equal((await page.textContent('#sec-chips [data-layer="Blocklist"] .hp-chip-n')).trim(), '2');
    // The address with markup is text.
    assert.equal(await page.locator('#sec-table img').count(), 0);
    assert.ok((await page.textContent('#sec-table')).includes('<img src=x onerror=alert(1)>'));
    await page.click('#sec-chips [data-layer="Fail2ban"]');
    assert.equal(await rows().count(), 1);
    assert.match(await rows().first().textContent(), /198\.51\.100\.7.*shop\.test/);
    await page.click('#sec-chips [data-layer="*"]');
    await page.selectOption('#sec-host', 'blog.test');
    assert.equal(await rows().count(), 1);
    assert.equal((await page.textContent('[data-k="bl-hits"]')).trim(), '1');
    await page.selectOption('#sec-host', '');
    assert.equal(await rows().count(), 1);
    assert.ok((await rows().first().textContent()).includes('ohne Zuordnung'));
    await page.click('#sec-chips [data-layer="CrowdSec"]');
    assert.equal((await page.textContent('#sec-empty')).trim(), 'Alles ist einem Host zugeordnet.');
    await page.selectOption('#sec-host', '*');
    await page.click('#sec-chips [data-layer="*"]');
    await page.screenshot({ path: join(ARTIFACTS, 'security.png'), fullPage: true });
  });

  await t.test('the CrowdSec page: switch, form and the setup card', async () => {
    await page.goto(suite.url + '/security/crowdsec');
    await page.waitForSelector('#cs-wizard-choices');
    assert.equal(await page.isDisabled('#cs-setup-start'), false);
    await page.check('input[name="cs_mode"][value="account"]');
    assert.equal(await page.isDisabled('#cs-setup-start'), true);
    await page.fill('#cs-token', 'bad token/x');
    assert.equal(await page.isDisabled('#cs-setup-start'), false);
    await page.click('#cs-setup-start');
    await page.locator('#cs-setup-error', { hasText: 'Account-Modus benötigt ein gültiges Enrollment-Token' }).waitFor();
    // Switching on without a key springs back with the refusal.
    await page.click('.hp-layer-switch .hp-switch');
    await toastShown(page, 'err', 'CrowdSec aktivieren benötigt einen Bouncer-API-Key');
    await layerSwitchSettled(page, false);
    assert.ok(await page.isVisible('#crowdsec-manual'));
    await page.screenshot({ path: join(ARTIFACTS, 'crowdsec-setup.png'), fullPage: true });
  });

  await t.test('the CrowdSec page with a key: setup behind its button', async () => {
    assert.equal(await page.isVisible('#cs-setup-reopen'), false);
    await page.click('#crowdsec-manual summary');
    await page.fill('input[name="crowdsec_lapi_url"]', 'http://127.0.0.1:1');
    await page.fill('#crowdsec-key', 'k-browser-test');
    await page.click('#crowdsec-manual button[type="submit"]');
    await page.waitForURL(suite.url + '/security/crowdsec?success=1');
    assert.equal((await page.textContent('#crowdsec-mode')).trim(), 'manuell');
    assert.equal(await page.isVisible('#crowdsec-setup'), false);
    await page.locator('#crowdsec-decisions', { hasText: 'Keine aktiven Entscheidungen — CrowdSec hat noch nichts gemeldet.' }).waitFor();
    await page.click('#cs-setup-reopen');
    await page.locator('#cs-wizard-choices').waitFor();
    assert.equal(await page.isVisible('#cs-setup-reopen'), false);
    await page.click('#cs-setup-cancel');
    await page.locator('#crowdsec-setup').waitFor({ state: 'hidden' });
    await page.locator('#cs-setup-reopen').waitFor();
    // With a key the switch turns on, even while the LAPI does not answer, and off again.
    await page.click('.hp-layer-switch .hp-switch');
    await layerSwitchSettled(page, true);
    await page.reload();
    await layerSwitchSettled(page, true);
    await page.screenshot({ path: join(ARTIFACTS, 'crowdsec-key.png'), fullPage: true });
    await page.click('.hp-layer-switch .hp-switch');
    await layerSwitchSettled(page, false);
  });

  await t.test('monitoring: security summary, countries and blocklist hits as they come', async () => {
    await page.click('.hp-nav-link[href="/monitoring"]');
    await page.waitForURL(suite.url + '/monitoring');
    const summary = '.mo-panel[data-panel="overview"] [data-secsum]';
    // Fail2ban is off: the stored ban is not called active.
    await page.locator(summary, { hasText: /Fail2ban: aus – 1 gespeicherte Sperre, nicht durchgesetzt/ }).waitFor();
    assert.match(await page.textContent(summary), /Geo-Blocking: aus – 0 Länder vorgemerkt.*Blocklists: nur beobachtet.*CrowdSec: aus – 0 Entscheidungen/s);
    await page.click('.mo-tab[data-tab="security"]');
    await page.locator('.mo-panel[data-panel="security"] [data-secsum]', { hasText: /Fail2ban: aus – 1 gespeicherte Sperre, nicht durchgesetzt/ }).waitFor();
    // The summary boxes share one answer, so the ban settings have their own wait.
    await page.locator('#mo-ban-settings', { hasText: /Fail2ban ist aus: .*gespeicherte Sperren werden nicht durchgesetzt/ }).waitFor();
    // The ban's address lies in the country dataset.
    await page.locator('#mo-events li', { hasText: '198.51.100.7 [FR]' }).waitFor();
    await page.locator('#mo-blhits td', { hasText: '203.0.113.5' }).waitFor();
    assert.ok((await page.textContent('#mo-blhits')).includes('<img src=x onerror=alert(1)>'));
    assert.equal(await page.locator('#mo-blhits img').count(), 0);
    // A new hit shows up without a reload.
    dbExec(suite.server.dir,
      "INSERT INTO blocklist_hits (ip, feed_id, host, hits, blocked) VALUES ('192.0.2.77', 'spamhaus', 'shop.test', 3, 0)");
    await page.locator('#mo-blhits tr', { hasText: '192.0.2.77' }).waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'monitoring-security-hits.png'), fullPage: true });
  });

  await t.test('the cards count in the singular; bans and countries are active only while their layer is on', async () => {
    const card = async (id) => (await page.innerText(id)).replace(/\s+/g, ' ').trim();
    await page.goto(suite.url + '/security');
    await page.waitForFunction(() => document.querySelector('#sec-updated').textContent !== '–');
    // Fail2ban is off: the stored ban is counted as stored, with the way to switch it on.
    assert.equal(await card('#card-fail2ban'),
      'Fail2ban aus 1 gespeicherter Ban nicht durchgesetzt, solange Fail2ban aus ist — auf der Fail2ban-Seite einschalten');
    assert.equal(await card('#card-geo'), 'Geo-Blocking aus 0 vorgemerkte Länder');
    assert.match(await page.locator('#sec-table tbody tr', { hasText: 'Fail2ban' }).first().textContent(), /Fail2ban nicht durchgesetzt/);

    // A ban by hand while Fail2ban is off: stored, and every place says it does not act.
    await page.goto(suite.url + '/iplists');
    assert.match(await page.textContent('#bans-not-enforced'), /Fail2ban ist aus: gespeicherte Sperren werden nicht durchgesetzt \(1 gespeichert\)/);
    await page.click('#ban-new-btn');
    await page.fill('#ban-dialog input[name="ip"]', '192.0.2.200');
    await page.fill('#ban-dialog input[name="reason"]', 'per Hand');
    await Promise.all([page.waitForURL(/\/iplists\?success=IP\+gesperrt$/), page.click('#ban-dialog button[type="submit"]')]);
    await toastShown(page, '', /^Sperre gespeichert, aber nicht wirksam: Fail2ban ist aus/);
    assert.deepEqual((await toastsSeen(page)).filter((t) => /^IP gesperrt/.test(t.text)), []);
    const row = page.locator('#iplist-rows tr', { hasText: '192.0.2.200' });
    assert.equal((await row.locator('td').first().textContent()).trim(), 'nicht aktiv');
    assert.match(await page.textContent('#bans-not-enforced'), /\(2 gespeichert\)/);
    // The filter chip does not call them blocked either: noted, as on the geo page.
    const chip = async () => (await page.textContent('[data-filter="block"]')).replace(/\s+/g, '');
    assert.equal(await chip(), 'Vorgemerkt2');
    await page.screenshot({ path: join(ARTIFACTS, 'iplists-fail2ban-off.png'), fullPage: true });
    await page.goto(suite.url + '/security');
    await page.locator('#sec-table tbody tr', { hasText: '192.0.2.200' }).waitFor();
    const cells = await page.locator('#sec-table tbody tr', { hasText: '192.0.2.200' }).locator('td').allTextContents();
    assert.equal(cells[5], 'manuell');
    assert.match(await card('#card-fail2ban'), /^Fail2ban aus 2 gespeicherte Bans nicht durchgesetzt/);
    await page.screenshot({ path: join(ARTIFACTS, 'security-manual-ban.png'), fullPage: true });

    // Fail2ban on: the same bans are active, and nothing warns any more.
    await page.goto(suite.url + '/bans');
    await page.click('.hp-layer-switch .hp-switch');
    await layerSwitchSettled(page, true);
    await page.goto(suite.url + '/security');
    await page.waitForFunction(() => document.querySelector('#sec-updated').textContent !== '–');
    await page.locator('#card-fail2ban', { hasText: 'aktiv' }).waitFor();
    assert.equal(await card('#card-fail2ban'), 'Fail2ban aktiv 2 aktive Bans');
    assert.doesNotMatch(await page.textContent('#sec-table'), /nicht durchgesetzt/);
    await page.goto(suite.url + '/iplists');
    assert.equal(await page.locator('#bans-not-enforced').count(), 0);
    assert.equal((await page.locator('#iplist-rows tr', { hasText: '192.0.2.200' }).locator('td').first().textContent()).trim(), 'Gesperrt');
    assert.equal(await chip(), 'Gesperrt2');
    await page.screenshot({ path: join(ARTIFACTS, 'iplists-fail2ban-on.png'), fullPage: true });
    // Back off, and the manual ban lifted: the suite's other pages count one ban.
    await page.goto(suite.url + '/bans');
    await page.click('.hp-layer-switch .hp-switch');
    await layerSwitchSettled(page, false);
    await page.goto(suite.url + '/iplists');
    await Promise.all([page.waitForURL(/\/iplists\?success=/), page.locator('#iplist-rows tr', { hasText: '192.0.2.200' }).locator('button:text-is("entsperren")').click()]);
  });

  await t.test('leaving a page through the sidebar ends what its scripts started', async () => {
    // The dashboard from a full load: its polls and socket ran before any swap.
    const seen = [];
    const onRequest = (r) => seen.push(new URL(r.url()).pathname);
    page.on('request', onRequest);
    await page.goto(suite.url + '/');
    await page.waitForFunction(() => document.getElementById('db-clock') && document.getElementById('db-clock').textContent !== '');
    await followLink(page, 'aside[data-shell="sidebar"] a[href="/security"]');
    seen.length = 0;
    // The overview asks every 5 seconds; the dashboard asked for its clients every 2 seconds.
    // Once its first answer is in, the next question of the overview marks 5 seconds.
    await page.waitForFunction(() => document.querySelector('#sec-updated').textContent !== '–');
    await page.waitForRequest((r) => new URL(r.url()).pathname === '/api/security/data', { timeout: CEILING });
    assert.deepEqual(seen.filter((p) => p.startsWith('/api/monitoring/sessions') || p === '/api/dashboard/hosts'), [], 'the dashboard stopped asking');
    // Away from Sicherheit: a window resize reaches no script of the page that is gone.
    await followLink(page, 'aside[data-shell="sidebar"] a[href="/proxies"]');
    seen.length = 0;
    for (const width of [900, 1280]) {
      const resized = page.evaluate(() => new Promise((r) => window.addEventListener('resize', () => setTimeout(r, 0), { once: true })));
      await page.setViewportSize({ width, height: 860 });
      await resized;
    }
    page.off('request', onRequest);
    assert.deepEqual(seen.filter((p) => p === '/api/security/data'), []);
    assert.deepEqual(problems, [], 'no script error after leaving');
  });

  assert.deepEqual(problems, []);
});
