// Browser test of the persons pages and the usage monitor: creating a person, editing one
// without losing the UPN the dialog does not show, the Aktiv switch with its confirmation,
// the detail page, both monitor pages with the timeline dialog; names shown as text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ARTIFACTS, launchBrowser, startServer, watchPage, expectStartPage } from './harness.mjs';

const EVIL = '<img src=x onerror=alert(1)>';
let browser, server;
const problems = [];

before(async () => {
  browser = await launchBrowser();
  server = await startServer('ready', { prefix: 'persons-browser-' });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// A JSON call through the page's own fetch (which carries the CSRF token).
function api(page, method, path, body) {
  return page.evaluate(async ([m, p, b]) => {
    const r = await fetch(p, { method: m, headers: { 'Content-Type': 'application/json' }, body: b === null ? undefined : JSON.stringify(b) });
    return { status: r.status, text: await r.text() };
  }, [method, path, body === undefined ? null : body]);
}

test('persons pages and usage monitor', async (t) => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'de-DE' });
  const page = await ctx.newPage();
  watchPage(page, problems);
  const base = server.url;
  await page.goto(base + '/login');
  await page.fill('input[name="username"]', 'admin');
  await page.fill('input[name="password"]', 'admin-pass-1');
  await page.click('#login-submit');
  await expectStartPage(page, base);
  await page.goto(base + '/personen');
  await page.locator('#p-table').waitFor();

  let ulla;
  await t.test('create a person in the dialog', async () => {
    await page.click('#p-new');
    await page.fill('#p-dialog input[name="display_name"]', EVIL);
    await page.fill('#p-dialog input[name="mail"]', 'evil@example.org');
    await page.click('#p-save');
    const name = page.locator('#p-table .p-name', { hasText: EVIL });
    await name.waitFor();
    assert.equal(await page.locator('#p-table img').count(), 0);
  });

  await t.test('editing keeps the UPN', async () => {
    const made = await api(page, 'POST', '/api/persons', { display_name: 'Ulla Upn', mail: 'ulla@example.org', upn: 'ulla@corp.example', eas_user: 'ulla', rollout: true });
    assert.equal(made.status, 200, made.text);
    ulla = JSON.parse(made.text).id;
    await page.reload();
    const row = page.locator(`#p-table tr[data-person="${ulla}"]`);
    await row.waitFor();
    await row.locator('[data-action="edit"]').click();
    await page.fill('#p-dialog input[name="mail"]', 'ulla.neu@example.org');
    await page.click('#p-save');
    await page.locator('#p-table', { hasText: 'ulla.neu@example.org' }).waitFor();
    const list = JSON.parse((await api(page, 'GET', '/api/persons')).text).persons;
    const u = list.find((p) => p.id === ulla);
    assert.equal(u.upn, 'ulla@corp.example');
    assert.equal(u.eas_user, 'ulla');
    assert.equal(u.rollout, true);
    await page.screenshot({ path: join(ARTIFACTS, 'persons-list.png'), fullPage: true });
  });

  await t.test('the Aktiv switch pauses after a confirmation', async () => {
    const dev = await api(page, 'POST', '/api/devices', { label: 'Ullas Laptop', platform: 'windows', days: 90, person_id: ulla });
    assert.equal(dev.status, 200, dev.text);
    await page.reload();
    const row = page.locator(`#p-table tr[data-person="${ulla}"]`);
    await row.locator('.p-status', { hasText: 'aktiv' }).waitFor();
    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); });
    await row.locator('.p-active').click();
    await row.locator('.p-status', { hasText: 'pausiert' }).waitFor();
    assert.match(asked, /pausieren/);
  });

  await t.test('the detail page shows the person and its device', async () => {
    await page.goto(base + '/personen/' + ulla);
    await page.locator('#pd-devices tr[data-device]').waitFor();
    assert.equal(await page.textContent('#pd-name'), 'Ulla Upn');
    await page.screenshot({ path: join(ARTIFACTS, 'persons-detail.png'), fullPage: true });
  });

  await t.test('monitor pages and the timeline dialog', async () => {
    await page.goto(base + '/monitoring/personen');
    const row = page.locator(`#pm-table tr[data-person="${ulla}"]`);
    await row.waitFor();
    await row.click();
    await page.locator('#pm-timeline h2', { hasText: 'Verlauf: Ulla Upn' }).waitFor();
    await page.locator('#pm-audit td', { hasText: 'Person "Ulla Upn" angelegt' }).waitFor();
    await page.locator('#pm-events td', { hasText: 'In diesem Zeitraum wurde kein Gerät dieser Person gesehen.' }).waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'persons-monitor.png'), fullPage: true });
    await page.goto(base + '/monitoring/devices');
    await page.locator('#dm-table tr[data-device]').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'devices-monitor.png'), fullPage: true });
  });

  await t.test('no CSP violation or script error', () => {
    assert.deepEqual(problems, []);
  });
  await ctx.close();
});
