// Browser tests of the geo-blocking and blocklist pages: a click on the map, the continent
// dialog, the feed switch (with the CSRF header), and no CSP violation on either page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ARTIFACTS, layerSwitchSettled, noteToastsOn, toastShown, useSuite } from './harness.mjs';

const suite = useSuite({ mode: 'ready', prefix: 'geo-browser-' });
const { problems } = suite;

async function blocked(page) {
  const res = await page.request.get(suite.url + '/api/geo/settings');
  return (await res.json()).blocked.sort();
}

test('Geo page: map click and continent dialog', async () => {
  const page = await suite.signIn();
  await noteToastsOn(page);
  await page.goto(suite.url + '/geo');
  assert.match(await page.textContent('#geo-dataset'), /2 IP-Bereiche/);
  // The head names where the networks come from: the stored file is a registry import.
  assert.match(await page.innerText('#geo-dataset'), / · Quelle: Delegationslisten der Regional Internet Registries$/);
  const de = page.locator('#geo-map path[data-cc="DE"]');
  await de.waitFor();
  await de.click({ force: true });
  await page.waitForFunction(() => document.querySelector('#geo-map path[data-cc="DE"]').classList.contains('geo-blocked'));
  assert.deepEqual(await blocked(page), ['DE']);
  // Geo-blocking is off: the country is stored, not blocked, and the page says so.
  await toastShown(page, '', 'Gespeichert, aber nicht wirksam: Geo-Blocking ist aus.');
  const deRow = page.locator('#geo-table tr[data-cc="DE"]');
  assert.equal((await deRow.locator('.hp-badge').textContent()).trim(), 'vorgemerkt');
  assert.doesNotMatch(await page.textContent('#geo-table'), /gesperrt/);
  // The filter chip does not count it as blocked either.
  assert.equal((await page.textContent('#geo-chip-blocked')).replace(/\s+/g, ' ').trim(), 'Vorgemerkt1');
  assert.equal((await page.innerText('#geo-off-note')).trim(),
    'Geo-Blocking ist aus: das vorgemerkte Land wird nicht gesperrt. Mit dem Schalter „Geo-Blocking“ neben „GeoIP-Daten aktualisieren“ einschalten.');
  await page.screenshot({ path: join(ARTIFACTS, 'geo-off.png'), fullPage: true });

  await page.click('#geo-open-dialog');
  // Every country in German: the French islands in the Indian Ocean too.
  const chips = await page.locator('#geo-dialog .geo-countries .hp-chip').allTextContents();
  assert.ok(chips.length > 200, String(chips.length));
  assert.ok(chips.includes('Glorieuses (GO)') && chips.includes('Juan de Nova (JU)'), chips.filter((c) => /GO|JU/.test(c)).join(','));
  assert.deepEqual(chips.filter((c) => /Island/.test(c)), ['Island (IS)']);
  await page.fill('#geo-dialog-search', 'Glor');
  assert.deepEqual(await page.locator('#geo-dialog .geo-countries .hp-chip').allTextContents(), ['Glorieuses (GO)']);
  await page.fill('#geo-dialog-search', '');
  const oce = page.locator('#geo-dialog .geo-group[data-continent="Ozeanien"]');
  await oce.locator('.geo-continent-btn').click();
  await page.waitForFunction(() => /freigeben/.test(document.querySelector('#geo-dialog .geo-group[data-continent="Ozeanien"] .geo-continent-btn').textContent));
  const after = await blocked(page);
  assert.ok(after.includes('AU') && after.includes('NZ') && after.includes('DE'), after.join(','));
  await page.screenshot({ path: join(ARTIFACTS, 'geo-dialog.png') });
  await oce.locator('.geo-continent-btn').click();
  await page.waitForFunction(() => /sperren/.test(document.querySelector('#geo-dialog .geo-group[data-continent="Ozeanien"] .geo-continent-btn').textContent));
  assert.deepEqual(await blocked(page), ['DE']);
  await page.click('#geo-dialog .hp-dialog-x');

  const sw = page.locator('.hp-layer-switch .hp-switch');
  await sw.click();
  await layerSwitchSettled(page, true);
  // On: the same country is blocked now, and the note is gone.
  await page.waitForFunction(() => document.getElementById('geo-off-note').hidden);
  assert.equal((await deRow.locator('.hp-badge').textContent()).trim(), 'gesperrt');
  assert.equal((await page.textContent('#geo-chip-blocked')).replace(/\s+/g, ' ').trim(), 'Gesperrt1');
  await page.screenshot({ path: join(ARTIFACTS, 'geo.png'), fullPage: true });
  assert.deepEqual(problems, []);
});

test('Geo page: a refresh that fails ends the wait and says why', async () => {
  const page = await suite.signIn();
  await noteToastsOn(page);
  await page.goto(suite.url + '/geo');
  const button = page.locator('#geo-refresh');
  await button.waitFor();
  // The registries cannot be reached here: the refresh fails at once.
  await button.click();
  const said = page.locator('#geo-refresh-error');
  await said.waitFor({ timeout: 60000 });
  assert.match((await said.textContent()).trim(), /^GeoIP-Aktualisierung fehlgeschlagen: kein RIR-Feed erreichbar/);
  assert.equal((await button.textContent()).trim(), 'GeoIP-Daten aktualisieren');
  assert.equal(await button.isEnabled(), true);
  await toastShown(page, 'err', /^GeoIP-Aktualisierung fehlgeschlagen: kein RIR-Feed erreichbar/);
  // The dataset is the one it was.
  assert.match(await page.textContent('#geo-dataset'), /2 IP-Bereiche/);
  await page.screenshot({ path: join(ARTIFACTS, 'geo-refresh-failed.png'), fullPage: true });
  // The polled state keeps the last refresh's result: a fresh visit says it too.
  await page.goto(suite.url + '/geo');
  await page.locator('#geo-refresh-error').waitFor();
  assert.deepEqual(problems, []);
});

test('Blocklists page: feed switch sends the CSRF header', async () => {
  const page = await suite.signIn();
  await page.goto(suite.url + '/blocklists');
  const row = page.locator('#blocklist-table tr[data-feed="blocklist_de"]');
  await row.waitFor();
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/blocklists/source') && r.method() === 'POST'),
    row.locator('.bl-feed-switch').click(),
  ]);
  assert.ok(req.headers()['x-csrf-token'], 'X-CSRF-Token header');
  await page.waitForFunction(() => document.querySelector('#blocklist-table tr[data-feed="blocklist_de"] .bl-feed-switch').getAttribute('aria-checked') === 'true');
  // The download cannot reach the feed server here: its error shows in the row.
  await page.waitForFunction(() => /Fehler: download blocklist_de/.test(document.querySelector('#blocklist-table tr[data-feed="blocklist_de"]').textContent));
  await page.screenshot({ path: join(ARTIFACTS, 'blocklists.png'), fullPage: true });
  assert.deepEqual(problems, []);
});
