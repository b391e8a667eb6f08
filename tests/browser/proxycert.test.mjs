// Browser test of the proxy-host form's certificate dialog: the public DNS pre-check while
// typing (answered by a dnsmasq on loopback standing in for the public resolvers), and a
// self-signed certificate created in place and selected in the form, which then saves; the
// host's details then name the certificate served for it, also one found by its host name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ARTIFACTS, useSuite } from './harness.mjs';

// A dnsmasq on loopback standing in for the public resolvers.
const DNS_PORT = 20000 + (process.pid % 20000);
let dns, dnsDir;

async function startDNS() {
  dnsDir = mkdtempSync(join(tmpdir(), 'proxycert-dns-'));
  dns = spawn('dnsmasq', ['-k', '-C', '/dev/null', '--no-resolv', '--no-hosts', '--bind-interfaces',
    '--listen-address=127.0.0.1', `--port=${DNS_PORT}`, '--local=/test/', '-u', 'root',
    `--pid-file=${join(dnsDir, 'dnsmasq.pid')}`, '--host-record=shop.test,203.0.113.7'],
  { stdio: 'ignore' });
  // dnsmasq writes its pid file once its socket is bound.
  const pidFile = join(dnsDir, 'dnsmasq.pid');
  for (let i = 0; i < 300 && !existsSync(pidFile); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(existsSync(pidFile), 'dnsmasq did not start');
}

function stopDNS() {
  if (dns) dns.kill('SIGTERM');
  if (dnsDir) rmSync(dnsDir, { recursive: true, force: true });
}

const suite = useSuite({
  mode: 'ready',
  prefix: 'proxycert-browser-',
  env: { DODIVE_TEST_DNS: `127.0.0.1:${DNS_PORT}` },
  setUp: startDNS,
  tearDown: stopDNS,
});
const { problems } = suite; // CSP violations, script errors and alerts over every page

test('certificate dialog of the proxy-host form', async (t) => {
  const page = await suite.signIn();
  const base = suite.url;

  await page.goto(base + '/proxies/new');
  await page.fill('input[name="name"]', 'Shop');
  await page.fill('#proxy-hostnames', 'shop.test\nnew.shop.test');
  const row = page.locator('#proxy-rows [data-row]').first();
  await row.locator('input[name="backend_name[]"]').fill('app1');
  await row.locator('input[name="backend_address[]"]').fill('10.0.0.5');
  await row.locator('input[name="backend_port[]"]').fill('8080');

  await t.test('without a certificate the form says so before the submit', async () => {
    await page.locator('#proxy-cert-hint').waitFor();
    assert.match(await page.textContent('#proxy-cert-hint-text'), /^Für diese Hostnamen gibt es noch kein Zertifikat\./);
  });

  await t.test('the dialog takes the host names and shows the pre-check while typing', async () => {
    await page.click('#proxy-cert-new');
    assert.equal(await page.inputValue('#proxy-cert-domains'), 'shop.test, new.shop.test');
    const known = page.locator('#proxy-cert-dnscheck [data-dns-domain="shop.test"]');
    await known.waitFor();
    assert.match(await known.textContent(), /öffentlich 203\.0\.113\.7/);
    const missing = page.locator('#proxy-cert-dnscheck [data-dns-domain="new.shop.test"]');
    assert.equal(await missing.getAttribute('data-dns-state'), 'nxdomain');
    assert.match(await missing.textContent(), /Öffentlich nicht auflösbar/);
    assert.match(await missing.textContent(), /Öffentlich existiert für diesen Namen kein A-\/AAAA-Record\./);
    // Typing changes the check: a wildcard needs no address.
    await page.fill('#proxy-cert-domains', 'shop.test, *.shop.test');
    const wild = page.locator('#proxy-cert-dnscheck [data-dns-domain="*.shop.test"]');
    await wild.waitFor();
    assert.match(await wild.textContent(), /Wildcard — wird über DNS-01 validiert/);
    assert.equal(await page.locator('#proxy-cert-dnscheck [data-dns-domain="new.shop.test"]').count(), 0);
    // Let's Encrypt over DNS offers the provider's credential inputs.
    await page.selectOption('#proxy-cert-kind', 'letsencrypt');
    await page.selectOption('#proxy-cert-le [data-method]', 'dns');
    await page.selectOption('#proxy-cert-le [data-provider]', 'dns_gd');
    assert.equal(await page.locator('#proxy-cert-le [data-cred]').count(), 2);
    assert.equal(await page.getAttribute('#proxy-cert-le [data-cred="GD_Secret"]', 'type'), 'password');
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-cert-dialog.png') });
  });

  await t.test('a bad name is refused inside the dialog', async () => {
    await page.selectOption('#proxy-cert-kind', 'self-signed');
    await page.fill('#proxy-cert-domains', 'bad name!');
    await page.click('#proxy-cert-submit');
    await page.locator('#proxy-cert-error').waitFor();
    assert.match(await page.textContent('#proxy-cert-error'), /ungültig/);
    assert.equal(await page.locator('#proxy-cert-dialog').isVisible(), true);
  });

  await t.test('a self-signed certificate is created in place and selected', async () => {
    await page.fill('#proxy-cert-domains', 'shop.test, new.shop.test');
    await page.click('#proxy-cert-submit');
    await page.locator('#proxy-cert-dialog').waitFor({ state: 'hidden' });
    // Still the same unsaved form, with the new certificate chosen.
    assert.equal(new URL(page.url()).pathname, '/proxies/new');
    assert.equal(await page.inputValue('input[name="name"]'), 'Shop');
    const chosen = await page.inputValue('#proxy-cert');
    assert.match(chosen, /shop\.test\.pem$/);
    assert.match(await page.locator('#proxy-cert option:checked').textContent(), /^shop\.test \(Self-Signed, aktiv\)$/);
    assert.equal(await page.textContent('#proxy-route'), 'https://shop.test  →  10.0.0.5:8080');
    assert.equal(await page.isVisible('#proxy-cert-hint'), false);
    await Promise.all([page.waitForURL(/\/proxies\?success=created$/), page.click('#proxy-save')]);
    const res = await page.request.get(base + '/api/certificates');
    const list = await res.json();
    assert.deepEqual(list.map((c) => [c.domain, c.type]), [['shop.test', 'self-signed']]);
  });

  await t.test('a certificate named after a host name counts without a choice', async () => {
    await page.goto(base + '/proxies/new');
    await page.fill('#proxy-hostnames', 'shop.test');
    assert.equal(await page.inputValue('#proxy-cert'), '');
    assert.equal(await page.isVisible('#proxy-cert-hint'), false);
    await page.fill('#proxy-hostnames', 'anders.test');
    await page.locator('#proxy-cert-hint').waitFor();
    // Existing certificates can be chosen: the text says so.
    assert.match(await page.textContent('#proxy-cert-hint-text'), /Ein vorhandenes Zertifikat lässt sich oben auswählen, oder:$/);
    // In TCP mode there is no TLS here, and no hint.
    await page.selectOption('#proxy-mode', 'tcp');
    assert.equal(await page.isVisible('#proxy-cert-hint'), false);
  });

  await t.test('the details name the certificate HAProxy serves for a host that chose none', async () => {
    // Shop leaves the choice to the host name: HAProxy serves the bundle of shop.test.
    await page.goto(base + '/proxies');
    await Promise.all([page.waitForURL(/\/proxies\/\d+\/edit$/),
      page.locator('.px-card', { hasText: 'Shop' }).locator('text=Bearbeiten').click()]);
    await page.selectOption('#proxy-cert', '');
    await Promise.all([page.waitForURL(/\/proxies\?success=/), page.click('#proxy-save')]);
    await page.locator('.px-card', { hasText: 'Shop' }).locator('[data-detail]').click();
    await page.locator('#proxy-drawer-body .hp-dl').waitFor();
    const dl = page.locator('#proxy-drawer-body .hp-dl');
    const terms = await dl.locator('dt').allTextContents();
    const values = await dl.locator('dd').allTextContents();
    assert.equal(values[terms.indexOf('Zertifikat')],
      'shop.test (shop.test, new.shop.test) — automatisch über den Hostnamen');
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-drawer-served-cert.png') });
    await page.click('#proxy-drawer-close');
  });

  assert.deepEqual(problems, []);
  await page.context().close();
});
