// Browser tests of the proxy-host pages: creating a host through the form, the list, the edit
// form and a refused form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ARTIFACTS, useSuite, followLink } from './harness.mjs';

const EVIL = '"><script>alert(1)</script>';

const suite = useSuite({ mode: 'ready', prefix: 'proxies-browser-' });
const { problems } = suite; // CSP violations, script errors and alerts over every page

test('creating, listing and editing a proxy host', async (t) => {
  const page = await suite.signIn();
  const base = suite.url;

  await t.test('the new form creates a host that the list shows', async () => {
    await followLink(page, 'aside[data-shell="sidebar"] a[href="/proxies"]');
    await page.waitForURL(base + '/proxies');
    // The form's controls (new server row, route line) work once its scripts have run.
    await followLink(page, '#proxy-new-btn');
    await page.waitForURL(base + '/proxies/new');
    // Port 443 starts as HTTPS, and the redirect switch carries the name the port-80 refusal uses.
    assert.equal(await page.inputValue('input[name="listen_port"]'), '443');
    assert.equal(await page.isChecked('#proxy-tls'), true);
    assert.equal(await page.isChecked('input[name="force_https"]'), true);
    assert.match(await page.locator('label:has(input[name="force_https"])').textContent(), /HTTP erzwingen/);
    await page.fill('input[name="name"]', 'Shop');
    await page.fill('#proxy-hostnames', 'shop.example.org\nwww.shop.example.org');
    await page.fill('textarea[name="description"]', EVIL);
    const row = page.locator('#proxy-rows [data-row]').first();
    await row.locator('input[name="backend_name[]"]').fill('app1');
    await row.locator('input[name="backend_address[]"]').fill('10.0.0.5');
    await row.locator('input[name="backend_port[]"]').fill('8080');
    await page.click('#proxy-add-row');
    const second = page.locator('#proxy-rows [data-row]').nth(1);
    await second.locator('input[name="backend_name[]"]').fill('app2');
    await second.locator('input[name="backend_address[]"]').fill('10.0.0.6');
    await second.locator('input[name="backend_port[]"]').fill('8080');
    await second.locator('input[data-flag]').first().check(); // backup
    assert.equal(await page.textContent('#proxy-route'), 'https://shop.example.org  →  10.0.0.5:8080  (2 Server)');
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-form.png'), fullPage: true });
    await Promise.all([page.waitForURL(/\/proxies\?success=created$/), page.click('#proxy-save')]);

    const card = page.locator('.px-card', { hasText: 'Shop' });
    await card.waitFor();
    assert.equal(await card.locator('.px-name-link').textContent(), 'Shop');
    assert.equal(await card.locator('.px-hostnames').textContent(), 'shop.example.org, www.shop.example.org');
    assert.ok((await card.textContent()).includes(EVIL), 'the hostile description is shown as text');
    assert.equal(await page.locator('#proxy-cards script').count(), 0);
    assert.equal(await card.getAttribute('data-backend'), 'be_http_shop');
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-list.png'), fullPage: true });
  });

  await t.test('the edit form keeps the servers with their flags', async () => {
    await followLink(page, '.px-card >> text=Bearbeiten');
    await page.waitForURL(/\/proxies\/\d+\/edit$/);
    const rows = page.locator('#proxy-rows [data-row]');
    assert.equal(await rows.count(), 2);
    assert.equal(await page.inputValue('#proxy-hostnames'), 'shop.example.org\nwww.shop.example.org');
    assert.equal(await page.inputValue('textarea[name="description"]'), EVIL);
    assert.equal(await rows.nth(1).locator('input[name="backend_name[]"]').inputValue(), 'app2');
    assert.equal(await rows.nth(1).locator('input[name="backend_backup[]"]').inputValue(), 'on');
    assert.equal(await rows.nth(0).locator('input[name="backend_backup[]"]').inputValue(), 'off');
    assert.equal(await page.getAttribute('#proxy-form', 'action'), new URL(page.url()).pathname.replace(/\/edit$/, ''));
  });

  await t.test('a refused form is shown again with its message', async () => {
    await page.fill('#proxy-cidrs', '10.0.0.0/8\nkein-netz');
    await page.click('#proxy-save');
    await page.locator('#proxy-form-error').waitFor();
    assert.ok((await page.textContent('#proxy-form-error')).startsWith('Ungültige IP/CIDR'));
    assert.equal(await page.inputValue('input[name="name"]'), '', 'an early refusal shows an empty form');
  });

  await t.test('a bad host name keeps a half-typed server row, which is then refused by number', async () => {
    await followLink(page, 'aside[data-shell="sidebar"] a[href="/proxies"]');
    await page.waitForURL(base + '/proxies');
    await followLink(page, '#proxy-new-btn');
    await page.waitForURL(base + '/proxies/new');
    await page.fill('input[name="name"]', 'Halb');
    await page.fill('#proxy-hostnames', 'kein name!');
    const row = page.locator('#proxy-rows [data-row]').first();
    await row.locator('input[name="backend_name[]"]').fill('app');
    await row.locator('input[name="backend_address[]"]').fill('10.0.0.9:8080');
    await page.click('#proxy-save');
    await page.locator('#proxy-form-error').waitFor();
    assert.equal(await page.textContent('#proxy-form-error'), 'Ungültiger Hostname "kein name!"');
    const kept = page.locator('#proxy-rows [data-row]').first();
    assert.equal(await kept.locator('input[name="backend_address[]"]').inputValue(), '10.0.0.9:8080');
    await page.fill('#proxy-hostnames', 'halb.example.org');
    await page.click('#proxy-save');
    await page.waitForFunction(() => /Backend-Server 1 ist unvollständig/.test(document.getElementById('proxy-form-error').textContent));
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-form-partial-row.png'), fullPage: true });
  });

  await t.test('the detail drawer, the configuration diff and the form preview', async () => {
    await page.goto(base + '/proxies');
    const card = page.locator('.px-card', { hasText: 'Shop' });
    await card.locator('[data-detail]').click();
    await page.locator('#proxy-drawer-body .hp-list-row').first().waitFor();
    assert.equal(await page.textContent('#proxy-drawer-title'), 'Shop');
    assert.equal(await page.locator('#proxy-drawer-body .hp-list-row').count(), 2);
    assert.ok((await page.textContent('#proxy-drawer-body .px-pre')).includes('be_http_shop'));
    await page.click('#proxy-drawer-close');

    // No live file yet: every line the next apply writes shows as added.
    await page.click('#proxy-diff-btn');
    await page.locator('#proxy-diff-body:not([hidden])').waitFor();
    assert.ok((await page.textContent('#proxy-diff-body')).includes('+ backend Shop'));
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-diff.png') });
    await page.click('#proxy-diff-close');

    // The preview button works once the swapped-in form has run its scripts.
    await followLink(page, '.px-card >> text=Bearbeiten');
    await page.click('#proxy-preview');
    await page.locator('#proxy-preview-card:not([hidden])').waitFor();
    const preview = await page.textContent('#proxy-preview-body');
    assert.ok(preview.includes('10.0.0.6:8080'), preview);
  });

  await t.test('switching the host off from the list', async () => {
    await page.goto(base + '/proxies');
    const card = page.locator('.px-card', { hasText: 'Shop' });
    assert.notEqual(await card.getAttribute('data-state'), 'inactive');
    // The switch posts and the list comes back on the same address: wait for the card's new state.
    await card.locator('.px-toggle button').click();
    await page.locator('.px-card[data-state="inactive"]', { hasText: 'Shop' }).waitFor();
    assert.equal(page.url(), base + '/proxies');
  });

  await t.test('duplicating lands on the edit form of the inactive copy', async () => {
    const card = page.locator('.px-card', { hasText: 'Shop' });
    await Promise.all([page.waitForURL(/\/proxies\/\d+\/edit\?success=duplicated$/), card.locator('text=Duplizieren').click()]);
    assert.equal(await page.inputValue('input[name="name"]'), 'Shop (copy)');
    assert.equal(await page.isChecked('input[name="is_active"]'), false);
    assert.equal(await page.locator('#proxy-rows [data-row]').count(), 2);
  });

  assert.deepEqual(problems, [], 'no CSP violations, script errors or alerts');
});
