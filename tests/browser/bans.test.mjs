// Browser tests of the Fail2ban and IP-lists pages: the layer switch, the settings form, the ban
// and allowlist dialogs, and the 10-second refresh keeping filter and search.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ARTIFACTS, layerSwitchSettled, noteToastsOn, toastShown, useSuite } from './harness.mjs';

const suite = useSuite({ mode: 'ready', prefix: 'bans-browser-' });
const { problems } = suite;

test('Fail2ban page: switch and settings', async () => {
  const page = await suite.signIn();
  const base = suite.url;
  await page.goto(base + '/bans');
  const sw = page.locator('.hp-layer-switch .hp-switch');
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  await sw.click();
  await layerSwitchSettled(page, true);
  await page.reload();
  assert.equal(await page.locator('.hp-layer-switch .hp-switch').getAttribute('aria-checked'), 'true');

  await page.fill('input[name="ban_threshold"]', '25');
  await page.fill('input[name="ban_min_ratio"]', '0');
  await Promise.all([page.waitForURL(/\/bans\?success=Einstellungen\+gespeichert$/), page.click('#ban-settings button[type="submit"]')]);
  assert.equal(await page.inputValue('input[name="ban_threshold"]'), '25');
  assert.equal(await page.inputValue('input[name="ban_min_ratio"]'), '0');
  assert.equal(await page.locator('.hp-layer-switch .hp-switch').getAttribute('aria-checked'), 'true', 'a save keeps the switch');
  assert.match(await page.textContent('#ban-history'), /Noch keine Ban-Ereignisse\./);
  await page.screenshot({ path: join(ARTIFACTS, 'bans.png'), fullPage: true });
  await page.locator('[data-info-open]').first().click();
  assert.ok(await page.locator('[data-info-panel]').isVisible());
  assert.deepEqual(problems, []);
});

test('IP lists: dialogs, filters and the refresh', async () => {
  const page = await suite.signIn();
  await noteToastsOn(page);
  const base = suite.url;
  await page.goto(base + '/iplists');

  await page.click('#ban-new-btn');
  await page.fill('#ban-dialog input[name="ip"]', '198.51.100.7');
  await page.fill('#ban-dialog input[name="reason"]', '<b>Scanner</b>');
  await Promise.all([page.waitForURL(/\/iplists\?success=IP\+gesperrt$/), page.click('#ban-dialog button[type="submit"]')]);
  const ban = page.locator('#iplist-rows tr[data-kind="block"]', { hasText: '198.51.100.7' });
  assert.match(await ban.textContent(), /<b>Scanner<\/b>/);

  // Edit: the dialog comes prefilled with the remaining minutes.
  await ban.locator('[data-edit-ban]').click();
  assert.equal(await page.textContent('#ban-dialog [data-title]'), 'Sperre bearbeiten');
  assert.equal(await page.inputValue('#ban-dialog input[name="ip"]'), '198.51.100.7');
  const minutes = +(await page.inputValue('#ban-dialog input[name="minutes"]'));
  assert.ok(minutes >= 59 && minutes <= 60, String(minutes));
  await page.check('#ban-dialog input[name="permanent"]');
  await Promise.all([page.waitForURL(/success=Sperre\+aktualisiert$/), page.click('#ban-dialog button[type="submit"]')]);
  assert.match(await page.locator('#iplist-rows tr[data-kind="block"]').first().textContent(), /permanent/);

  await page.click('#allow-new-btn');
  await page.fill('#allow-dialog input[name="cidr"]', '192.0.2.0/24');
  await page.fill('#allow-dialog input[name="note"]', 'Büro');
  await Promise.all([page.waitForURL(/success=Allowlist\+aktualisiert$/), page.click('#allow-dialog button[type="submit"]')]);
  await page.click('#allow-new-btn');
  await page.fill('#allow-dialog input[name="cidr"]', '0.0.0.0/0');
  await Promise.all([page.waitForURL(/error=/), page.click('#allow-dialog button[type="submit"]')]);
  assert.match(await toastShown(page, '', 'nicht erlaubt'), /würde alle Sperren aushebeln/);

  assert.equal(await page.textContent('[data-count="all"]'), '2');
  await page.click('[data-filter="allow"]');
  await page.fill('#iplist-search', 'büro');
  await page.waitForFunction(() => [...document.querySelectorAll('#iplist-rows tr')].filter((r) => !r.hidden).length === 1);

  // Another administrator's ban arrives with the next refresh; filter and search stay.
  const other = await suite.signIn();
  await other.goto(base + '/iplists');
  await other.click('#ban-new-btn');
  await other.fill('#ban-dialog input[name="ip"]', '203.0.113.9');
  await Promise.all([other.waitForURL(/success=IP\+gesperrt$/), other.click('#ban-dialog button[type="submit"]')]);
  await page.locator('#iplist-rows tr', { hasText: '203.0.113.9' }).waitFor({ state: 'attached' });
  assert.equal(await page.textContent('[data-count="block"]'), '2');
  assert.equal(await page.inputValue('#iplist-search'), 'büro');
  assert.ok(await page.locator('[data-filter="allow"]').evaluate((b) => b.classList.contains('active')));
  assert.ok(await page.locator('#iplist-rows tr', { hasText: '203.0.113.9' }).evaluate((r) => r.hidden));
  await page.click('[data-filter="all"]');
  await page.fill('#iplist-search', '');
  await page.waitForFunction(() => [...document.querySelectorAll('#iplist-rows tr')].filter((r) => !r.hidden).length === 3);
  await page.screenshot({ path: join(ARTIFACTS, 'iplists.png'), fullPage: true });
  assert.deepEqual(problems, []);
});

test('CrowdSec page: switch refused without key, manual form', async () => {
  const page = await suite.signIn();
  await noteToastsOn(page);
  const base = suite.url;
  await page.goto(base + '/security/crowdsec');
  assert.equal(await page.textContent('#crowdsec-mode'), 'nicht eingerichtet');
  const sw = page.locator('.hp-layer-switch .hp-switch');
  await sw.click();
  await toastShown(page, '', 'Bouncer-API-Key');
  await layerSwitchSettled(page, false);
  await page.click('#crowdsec-manual summary');
  assert.equal(await page.getAttribute('#crowdsec-key', 'type'), 'text');
  await page.fill('#crowdsec-key', 'k-123');
  await Promise.all([page.waitForURL(/\/security\/crowdsec\?success=1$/), page.click('#crowdsec-manual button[type="submit"]')]);
  assert.equal(await page.textContent('#crowdsec-mode'), 'manuell');
  assert.equal(await page.inputValue('#crowdsec-key'), '', 'the stored key is never shown');
  await page.screenshot({ path: join(ARTIFACTS, 'crowdsec.png'), fullPage: true });
  assert.deepEqual(problems, []);
});
