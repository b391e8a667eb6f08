// Browser tests of the certificate pages: the self-signed and upload dialogs, the filters,
// search and names list of the list page, and the ACME settings form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ARTIFACTS, noteToastsOn, toastShown, useSuite } from './harness.mjs';

let keys;
const suite = useSuite({
  mode: 'ready',
  prefix: 'certs-browser-',
  setUp: () => {
    keys = mkdtempSync(join(tmpdir(), 'certs-keys-'));
    execFileSync('openssl', ['req', '-x509', '-nodes', '-days', '10', '-subj', '/CN=up.test',
      '-addext', 'subjectAltName=DNS:up.test,DNS:www.up.test', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-keyout', join(keys, 'up.key'),
      '-out', join(keys, 'up.crt')], { stdio: 'ignore' });
  },
  tearDown: () => { if (keys) rmSync(keys, { recursive: true, force: true }); },
});
const { problems } = suite; // CSP violations, script errors and alerts over every page

test('certificate list and settings', async (t) => {
  const page = await suite.signIn({ watch: { alerts: false } });
  await noteToastsOn(page);
  const base = suite.url;

  await t.test('the self-signed dialog creates a certificate with two names', async () => {
    await page.goto(base + '/certificates');
    await page.locator('#cert-empty-state').waitFor();
    await page.click('#cert-selfsigned-btn');
    await page.fill('#cert-selfsigned-dialog input[name="domain"]', 'a.test, b.test');
    await page.screenshot({ path: join(ARTIFACTS, 'cert-selfsigned-dialog.png') });
    await Promise.all([page.waitForURL(/\/certificates\?success=created$/),
      page.click('#cert-selfsigned-dialog button[type="submit"]')]);
    const row = page.locator('.ct-row', { hasText: 'a.test' });
    assert.equal(await row.locator('[data-state]').textContent(), 'Gültig');
    assert.equal(await row.locator('.ct-more').textContent(), '+1');
    assert.equal(await row.locator('[data-names]').isVisible(), false);
    await row.locator('.ct-more').click();
    assert.equal(await row.locator('[data-names]').textContent(), 'a.test, b.test');
    assert.match(await row.locator('[data-exp]').textContent(), /^\d\d\.\d\d\.\d{4} \(in \d+ Tagen\)$/);
  });

  await t.test('the upload dialog switches between PEM and PKCS#12 and imports a pair', async () => {
    await page.click('#cert-upload-btn');
    await page.click('[data-upload-mode="p12"]');
    assert.equal(await page.isEnabled('[data-pane="p12"] input[name="cert_file"]'), true);
    assert.equal(await page.isEnabled('[data-pane="pem"] input[name="key_file"]'), false);
    await page.click('[data-upload-mode="pem"]');
    // The domain comes from the certificate; a typed one it does not cover is refused.
    const domain = page.locator('#cert-upload-form input[name="domain"]');
    await page.setInputFiles('[data-pane="pem"] input[name="cert_file"]', join(keys, 'up.crt'));
    await page.waitForFunction(() => document.querySelector('#cert-upload-domain').value === 'up.test');
    assert.equal(await page.locator('#cert-upload-names').textContent(),
      'Das Zertifikat gilt für: up.test, www.up.test');
    await domain.fill('falsch.test');
    await page.setInputFiles('[data-pane="pem"] input[name="key_file"]', join(keys, 'up.key'));
    await Promise.all([page.waitForURL(/\/certificates\?error=/),
      page.click('#cert-upload-form button[type="submit"]')]);
    await page.locator('text=Das Zertifikat gilt nicht für „falsch.test“ — es nennt up.test, www.up.test.').waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'cert-upload-refused.png') });
    assert.equal(await page.locator('.ct-row', { hasText: 'falsch.test' }).count(), 0);

    await page.click('#cert-upload-btn');
    await page.setInputFiles('[data-pane="pem"] input[name="cert_file"]', join(keys, 'up.crt'));
    await page.setInputFiles('[data-pane="pem"] input[name="key_file"]', join(keys, 'up.key'));
    await page.waitForFunction(() => document.querySelector('#cert-upload-domain').value === 'up.test');
    await page.screenshot({ path: join(ARTIFACTS, 'cert-upload-dialog.png') });
    await Promise.all([page.waitForURL(/\/certificates\?success=imported$/),
      page.click('#cert-upload-form button[type="submit"]')]);
    const row = page.locator('.ct-row', { hasText: 'up.test' });
    assert.equal(await row.locator('td').nth(2).textContent(), 'Hochgeladen');
    // Ten days left: expiring, and an uploaded certificate offers no renewal.
    assert.equal(await row.locator('[data-state]').textContent(), 'Läuft ab');
    assert.equal(await row.locator('text=Erneuern').count(), 0);
  });

  await t.test('filters, search and sort work on the rows', async () => {
    const visible = async () => page.locator('.ct-row:visible .ct-domain').allTextContents();
    assert.deepEqual(await visible(), ['up.test', 'a.test']); // expiry ascending
    await page.selectOption('#cert-sort', 'domain');
    assert.deepEqual(await visible(), ['a.test', 'up.test']);
    await page.click('[data-filter="expiring"]');
    assert.deepEqual(await visible(), ['up.test']);
    assert.equal(await page.textContent('[data-count="expiring"]'), '1');
    assert.equal(await page.isVisible('#cert-filter-failed'), false);
    await page.click('[data-filter="all"]');
    await page.fill('#cert-search', 'A.T');
    assert.deepEqual(await visible(), ['a.test']);
    await page.fill('#cert-search', 'nothing');
    assert.equal(await page.isVisible('#cert-none'), true);
    await page.fill('#cert-search', '');
    await page.screenshot({ path: join(ARTIFACTS, 'cert-list.png'), fullPage: true });
  });

  await t.test('a visit from the sidebar raises no error toast; the key warning stays in the dialog', async () => {
    await page.click('aside[data-shell="sidebar"] a[href="/"]');
    await page.waitForURL(base + '/');
    await page.click('aside[data-shell="sidebar"] a[href="/certificates"]');
    await page.waitForURL(base + '/certificates');
    // The page's own script has run (it writes the expiry) once the shell has seen the content.
    await page.waitForFunction(() => /\d/.test(document.querySelector('.ct-row [data-exp]').textContent));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    // The shell turns flash messages into toasts as the content arrives: none is an error.
    assert.equal(await page.locator('.zt-err').count(), 0);
    await page.locator('.ct-row', { hasText: 'a.test' }).locator('text=Download').click();
    assert.equal(await page.isVisible('#cert-download-warn'), true);
    assert.equal(await page.textContent('#cert-download-warn'), 'Jedes Format enthält den privaten Schlüssel – sicher aufbewahren.');
    await page.screenshot({ path: join(ARTIFACTS, 'cert-download-dialog.png') });
    await page.click('#cert-download-dialog [data-close]');
  });

  await t.test('the download dialog hands out the bundle; delete removes the row', async () => {
    const row = page.locator('.ct-row', { hasText: 'a.test' });
    await row.locator('text=Download').click();
    const action = await page.getAttribute('#cert-download-dialog form[data-download-form]', 'action');
    assert.match(action, /^\/certificates\/\d+\/download$/);
    const [download] = await Promise.all([page.waitForEvent('download'),
      page.click('#cert-download-dialog form:has(input[value="pem"]) button')]);
    assert.equal(download.suggestedFilename(), 'a.test.pem');
    assert.ok(readFileSync(await download.path(), 'utf8').includes('BEGIN EC PRIVATE KEY'));
    await page.click('#cert-download-dialog [data-close]');
    await Promise.all([page.waitForURL(/\/certificates\?success=deleted$/), row.locator('text=Löschen').click()]);
    assert.equal(await page.locator('.ct-row', { hasText: 'a.test' }).count(), 0);
  });

  await t.test('the settings form saves and shows the account state', async () => {
    await page.goto(base + '/certificates/settings');
    assert.equal((await page.textContent('#cert-account-state')).trim(), 'Noch nicht registriert.');
    await page.fill('input[name="le_email"]', 'ops@example.org');
    await page.selectOption('select[name="le_ca_server"]', 'letsencrypt_test');
    await page.selectOption('select[name="le_key_type"]', '4096');
    await page.fill('input[name="le_renew_days"]', '21');
    await page.uncheck('input[name="le_auto_renew"]');
    await Promise.all([page.waitForURL(/\/certificates\/settings\?success=gespeichert$/),
      page.click('#cert-settings-form button[type="submit"]')]);
    await toastShown(page, '', 'Einstellungen gespeichert.');
    assert.equal(await page.inputValue('select[name="le_ca_server"]'), 'letsencrypt_test');
    assert.equal(await page.inputValue('select[name="le_key_type"]'), '4096');
    assert.equal(await page.inputValue('input[name="le_renew_days"]'), '21');
    assert.equal(await page.isChecked('input[name="le_auto_renew"]'), false);
    await page.screenshot({ path: join(ARTIFACTS, 'cert-settings.png'), fullPage: true });
  });

  assert.deepEqual(problems, [], 'no CSP violations or script errors');
});
