// Browser tests of the certificate pages: the self-signed and upload dialogs, the filters,
// search and names list of the list page, and the ACME settings form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { ARTIFACTS, noteToastsOn, toastShown, useSuite } from './harness.mjs';

let keys;
// The server's HTTPS proxy on loopback, so a CA is never reached: it drops every connection (a
// request fails at once, as without outside network), but while `holding` it keeps one to the
// CA open without an answer (a request runs as long as the test wants).
const PROXY_PORT = 20000 + ((process.pid + 7919) % 20000);
const held = new Set();
let proxy, holding = false;
function startProxy() {
  proxy = createServer((sock) => {
    sock.on('error', () => {});
    sock.once('data', (head) => {
      if (!holding || !head.toString().startsWith('CONNECT acme-v02.api.letsencrypt.org:')) {
        sock.destroy();
        return;
      }
      held.add(sock);
      sock.on('close', () => held.delete(sock));
    });
  });
  return new Promise((resolve, reject) => { proxy.once('error', reject); proxy.listen(PROXY_PORT, '127.0.0.1', resolve); });
}
async function until(cond, what) {
  for (let i = 0; i < 1200 && !cond(); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(cond(), what);
}
const suite = useSuite({
  mode: 'ready',
  prefix: 'certs-browser-',
  // Let's Encrypt requests are on; every HTTPS request of the server goes through the proxy.
  env: { DODIVE_TEST_ACME: '1', https_proxy: `http://127.0.0.1:${PROXY_PORT}`, HTTPS_PROXY: `http://127.0.0.1:${PROXY_PORT}` },
  setUp: async () => {
    await startProxy();
    keys = mkdtempSync(join(tmpdir(), 'certs-keys-'));
    execFileSync('openssl', ['req', '-x509', '-nodes', '-days', '10', '-subj', '/CN=up.test',
      '-addext', 'subjectAltName=DNS:up.test,DNS:www.up.test', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-keyout', join(keys, 'up.key'),
      '-out', join(keys, 'up.crt')], { stdio: 'ignore' });
  },
  tearDown: () => {
    for (const sock of held) sock.destroy();
    if (proxy) proxy.close();
    if (keys) rmSync(keys, { recursive: true, force: true });
  },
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

  await t.test('a failed Let\'s Encrypt request stays beside the certificate in use', async () => {
    await page.goto(base + '/certificates');
    await page.click('#cert-selfsigned-btn');
    await page.fill('#cert-selfsigned-dialog input[name="domain"]', 'demo.beispiel.test');
    await Promise.all([page.waitForURL(/\/certificates\?success=created$/),
      page.click('#cert-selfsigned-dialog button[type="submit"]')]);
    const working = page.locator('.ct-row:not([data-request])', { hasText: 'demo.beispiel.test' });
    const path = (await working.locator('.ct-path').textContent()).trim();
    assert.match(path, /\/demo\.beispiel\.test\.pem$/);

    // The dialog says that the name has a certificate already, and what becomes of it.
    await page.click('#cert-le-btn');
    await page.fill('#cert-le-dialog input[name="domain"]', 'Demo.Beispiel.test');
    const note = page.locator('#cert-le-existing');
    await note.waitFor();
    assert.match(await note.textContent(), /^Für „demo\.beispiel\.test“ besteht bereits ein Zertifikat \(Self-Signed, gültig bis \d\d\.\d\d\.\d{4}\)\. Es bleibt in Gebrauch, bis das neue ausgestellt ist; schlägt die Anfrage fehl, bleibt es unverändert\.$/);
    await page.screenshot({ path: join(ARTIFACTS, 'cert-le-existing.png') });
    await page.fill('#cert-le-dialog input[name="domain"]', 'neu.beispiel.test');
    await page.locator('#cert-le-existing').waitFor({ state: 'hidden' });
    await page.fill('#cert-le-dialog input[name="domain"]', 'demo.beispiel.test');
    await Promise.all([page.waitForURL(/\/certificates\?success=pending$/),
      page.click('#cert-le-dialog button[type="submit"]')]);

    // The request fails (no CA reachable); the page refreshes itself and shows it beside the
    // certificate, which stays valid with its file.
    const request = page.locator('.ct-row[data-request]', { hasText: 'demo.beispiel.test' });
    await page.waitForFunction(() => {
      const b = document.querySelector('.ct-row[data-request] [data-state]');
      return b && b.textContent === 'Fehlgeschlagen';
    }, null, { timeout: 120000 });
    assert.equal(await working.locator('[data-state]').textContent(), 'Gültig');
    assert.equal((await working.locator('td').nth(2).textContent()).trim(), 'Self-Signed');
    assert.equal((await working.locator('.ct-path').textContent()).trim(), path);
    assert.equal((await request.locator('td').nth(2).textContent()).trim(), "Let's Encrypt");
    assert.equal(await request.locator('[data-exp]').textContent(), '—');
    assert.match(await request.locator('.ct-path').textContent(), /neben dem bestehenden Zertifikat \(Self-Signed\), das in Gebrauch bleibt/);
    assert.equal(await request.locator('text=Download').count(), 0);
    assert.equal(await request.locator('text=Erneuern').count(), 0);
    await page.screenshot({ path: join(ARTIFACTS, 'cert-le-failed-beside.png'), fullPage: true });
    await request.locator('button[data-error]').click();
    // The CA could not be reached: said in German with its address, not in the HTTP client's
    // words ("GET https://…").
    const why = await page.textContent('#cert-error-text');
    assert.match(why, /Anfrage an https:\/\/acme-v02\.api\.letsencrypt\.org\/directory nicht möglich: \S/);
    assert.doesNotMatch(why, /\b(GET|Get|POST|HEAD) /);
    await page.screenshot({ path: join(ARTIFACTS, 'cert-le-failed-error.png') });
    await page.click('#cert-error-dialog [data-close]');

    // The sync takes the kind from the file: still self-signed, not Let's Encrypt.
    await Promise.all([page.waitForURL(/\/certificates\?success=synced$/), page.click('#cert-sync-btn')]);
    assert.equal((await working.locator('td').nth(2).textContent()).trim(), 'Self-Signed');
    assert.equal(await working.locator('text=Erneuern').count(), 1);

    // Dismissing the failed request leaves the certificate and its file.
    await Promise.all([page.waitForURL(/\/certificates\?success=request_deleted$/),
      request.locator('button[data-request-delete]').click()]);
    assert.equal(await page.locator('.ct-row[data-request]').count(), 0);
    assert.equal(await working.locator('[data-state]').textContent(), 'Gültig');
    assert.equal((await working.locator('.ct-path').textContent()).trim(), path);
    const list = await (await page.request.get(base + '/api/certificates')).json();
    const rec = list.find((c) => c.domain === 'demo.beispiel.test');
    assert.equal(rec.type, 'self-signed');
    assert.equal(rec.path, path);
    assert.equal(rec.request, undefined);
    await page.screenshot({ path: join(ARTIFACTS, 'cert-le-request-dismissed.png'), fullPage: true });
  });

  await t.test('a pending request beside a certificate is no second valid certificate', async () => {
    await page.goto(base + '/certificates');
    const count = async (k) => page.textContent(`[data-count="${k}"]`);
    const before = { all: await count('all'), valid: await count('valid') };
    holding = true;
    await page.click('#cert-le-btn');
    await page.fill('#cert-le-dialog input[name="domain"]', 'demo.beispiel.test');
    await Promise.all([page.waitForURL(/\/certificates\?success=pending$/),
      page.click('#cert-le-dialog button[type="submit"]')]);
    await until(() => held.size > 0, 'the request reaches the CA and waits there');
    const request = page.locator('.ct-row[data-request]', { hasText: 'demo.beispiel.test' });
    assert.equal(await request.locator('[data-state]').textContent(), 'Ausstehend');
    // Filtered, and counted, as the one certificate it stands beside, not as a second valid
    // one; under "Alle" it is a row of its own, and each chip counts the rows it shows.
    assert.equal(await count('all'), String(+before.all + 1));
    assert.equal(await count('valid'), before.valid);
    for (const chip of await page.locator('[data-filter]:visible').all()) {
      await chip.click();
      const k = await chip.getAttribute('data-filter');
      assert.equal(await count(k), String(await page.locator('.ct-row:visible').count()), k);
    }
    await page.click('[data-filter="valid"]');
    assert.deepEqual(await page.locator('.ct-row:visible .ct-domain').allTextContents(), ['demo.beispiel.test']);
    assert.equal(await request.isVisible(), false);
    await page.screenshot({ path: join(ARTIFACTS, 'cert-le-pending-valid-filter.png'), fullPage: true });
    await page.click('[data-filter="all"]');
    assert.equal(await request.isVisible(), true);
    await page.screenshot({ path: join(ARTIFACTS, 'cert-le-pending-beside.png'), fullPage: true });

    // Dismissed while it runs: the request ends (its connection to the CA goes), the
    // certificate and its file stay.
    await Promise.all([page.waitForURL(/\/certificates\?success=request_deleted$/),
      request.locator('button[data-request-delete]').click()]);
    await until(() => held.size === 0, 'the dismissed request ends');
    holding = false;
    const working = page.locator('.ct-row:not([data-request])', { hasText: 'demo.beispiel.test' });
    assert.equal(await working.locator('[data-state]').textContent(), 'Gültig');
    assert.equal((await working.locator('td').nth(2).textContent()).trim(), 'Self-Signed');
    assert.equal(await page.locator('.ct-row[data-request]').count(), 0);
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
