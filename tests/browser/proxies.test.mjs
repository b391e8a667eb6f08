// Browser tests of the proxy-host pages: creating a host through the form, the list, the edit
// form and a refused form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ARTIFACTS, followLink, noteToastsOn, toastShown, useSuite } from './harness.mjs';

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
    // No certificate exists for its names: the save goes through (HAProxy serves the host with
    // another site's certificate), and the answer and the list say that it has none of its own.
    await noteToastsOn(page);
    await Promise.all([page.waitForURL(/\/proxies\?success=created&cert=none$/), page.click('#proxy-save')]);
    await toastShown(page, 'warn', /^Dieser Host hat kein eigenes Zertifikat: /);

    const card = page.locator('.px-card', { hasText: 'Shop' });
    await card.waitFor();
    assert.equal(await card.locator('[data-no-own-cert]').textContent(), 'TLS · kein eigenes Zertifikat');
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
    // The save is a form post: the answer is a new page, so wait for the element there.
    await page.locator('#proxy-form-error', { hasText: 'Backend-Server 1 ist unvollständig' }).waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-form-partial-row.png'), fullPage: true });
  });

  await t.test('a reserved port is said at the port field; a refused save keeps the form\'s title and address', async () => {
    await page.goto(base + '/proxies/new');
    assert.equal(await page.textContent('#hp-title-detail'), 'Neuer Proxy Host');
    await page.fill('input[name="name"]', 'Portal');
    await page.fill('#proxy-hostnames', 'portal.example.org');
    const row = page.locator('#proxy-rows [data-row]').first();
    await row.locator('input[name="backend_name[]"]').fill('app');
    await row.locator('input[name="backend_address[]"]').fill('10.0.0.7');
    await row.locator('input[name="backend_port[]"]').fill('8080');
    const port = page.locator('#proxy-listen-port');
    const said = page.locator('#proxy-port-error');
    assert.equal(await said.isVisible(), false);
    // Port 80 is refused as it is typed, and the form does not go out.
    await port.fill('80');
    await said.waitFor({ state: 'visible' });
    assert.match(await said.textContent(), /^Port 80 ist reserviert/);
    assert.match(await port.evaluate((e) => e.validationMessage), /^Port 80 ist reserviert/);
    await page.click('#proxy-save');
    assert.equal(await page.locator('#proxy-form-error').count(), 0, 'nothing was sent');
    assert.equal(page.url(), base + '/proxies/new');
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-form-port80.png'), fullPage: true });
    await port.fill('443');
    await said.waitFor({ state: 'hidden' });
    // The server's own refusal of a reserved port stands at the field too; the page still says
    // which form it is, at its own address.
    await port.fill('8888');
    await Promise.all([page.waitForNavigation(), page.click('#proxy-save')]);
    await page.locator('#proxy-form-error').waitFor();
    await said.waitFor({ state: 'visible' });
    assert.match(await said.textContent(), /^Port 8888 ist reserviert/);
    assert.equal(await page.inputValue('#proxy-listen-port'), '8888');
    assert.equal(page.url(), base + '/proxies/new');
    assert.equal(await page.textContent('#hp-title-detail'), 'Neuer Proxy Host');
    assert.match(await page.title(), /^New Proxy Host/);
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-form-port-refused.png'), fullPage: true });
  });

  await t.test('the detail drawer, the configuration diff and the form preview', async () => {
    await page.goto(base + '/proxies');
    const card = page.locator('.px-card', { hasText: 'Shop' });
    await card.locator('[data-detail]').click();
    await page.locator('#proxy-drawer-body .hp-list-row').first().waitFor();
    assert.equal(await page.textContent('#proxy-drawer-title'), 'Shop');
    assert.equal(await page.locator('#proxy-drawer-body .hp-list-row').count(), 2);
    assert.ok((await page.textContent('#proxy-drawer-body .px-pre')).includes('be_http_shop'));
    // The details keep a margin from the drawer's edge, and the title stays in sight while they
    // scroll beneath it.
    await page.setViewportSize({ width: 1280, height: 420 });
    const box = (sel) => page.locator(sel).evaluate((e) => { const r = e.getBoundingClientRect(); return { top: r.top, left: r.left, bottom: r.bottom }; });
    const drawerBox = await box('#proxy-drawer');
    const first = await box('#proxy-drawer-body .hp-dl');
    assert.ok(first.left - drawerBox.left >= 16, `details ${first.left - drawerBox.left}px from the edge`);
    await page.locator('#proxy-drawer').evaluate((d) => { d.scrollTop = d.scrollHeight; });
    await page.waitForFunction(() => document.getElementById('proxy-drawer').scrollTop > 0);
    const title = await box('#proxy-drawer-title');
    assert.ok(title.top >= drawerBox.top && title.top < drawerBox.top + 40, 'the title stays at the top');
    const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y).closest('.hp-dialog-head') !== null, [title.left + 2, title.top + 4]);
    assert.ok(hit, 'nothing scrolls over the title');
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-drawer-scrolled.png') });
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.click('#proxy-drawer-close');
    // The list afresh, scrolled to its top again.
    await page.goto(base + '/proxies');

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

  await t.test('without TLS the redirect is off and locked, and the form shows the way to a certificate', async () => {
    await followLink(page, 'aside[data-shell="sidebar"] a[href="/proxies"]');
    await followLink(page, '#proxy-new-btn');
    const force = 'input[name="force_https"]';
    assert.equal(await page.isChecked(force), true);
    // No certificate exists for the name: the ways out stand beside the choice before a submit.
    await page.fill('#proxy-hostnames', 'neu.example.org');
    await page.locator('#proxy-cert-hint').waitFor();
    assert.match(await page.textContent('#proxy-cert-hint-text'), /Für neu\.example\.org gibt es noch kein Zertifikat\. Mit TLS-Terminierung braucht HAProxy auf Port 443 ein Zertifikat/);
    assert.deepEqual(await page.locator('#proxy-cert-hint .hp-btn').allTextContents(),
      ['Selbstsigniertes Zertifikat erstellen …', "Let's-Encrypt-Zertifikat anfordern …", 'Zertifikat hochladen', 'Ohne TLS auf einem anderen Port']);
    assert.equal(await page.getAttribute('#proxy-cert-upload', 'href'), '/certificates');
    await page.locator('#proxy-tls').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-form-cert-hint.png') });
    // The Let's Encrypt way opens the certificate dialog on that kind.
    await page.click('#proxy-cert-hint [data-cert-way="letsencrypt"]');
    await page.locator('#proxy-cert-dialog[open]').waitFor();
    assert.equal(await page.inputValue('#proxy-cert-kind'), 'letsencrypt');
    assert.equal(await page.inputValue('#proxy-cert-domains'), 'neu.example.org');
    assert.equal(await page.isVisible('#proxy-cert-le'), true);
    await page.click('#proxy-cert-dialog [data-close]');
    await page.click('#proxy-cert-hint [data-cert-way="self-signed"]');
    await page.locator('#proxy-cert-dialog[open]').waitFor();
    assert.equal(await page.inputValue('#proxy-cert-kind'), 'self-signed');
    await page.click('#proxy-cert-dialog [data-close]');
    // The plain way: TLS off, the redirect off and locked, the port ready to be changed.
    await page.click('#proxy-cert-hint [data-cert-way="plain"]');
    assert.equal(await page.isChecked('#proxy-tls'), false);
    assert.equal(await page.isChecked(force), false);
    assert.equal(await page.isDisabled(force), true);
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.name), 'listen_port');
    assert.equal(await page.isVisible('#proxy-cert-hint'), false);
    await page.fill('input[name="listen_port"]', '8081');
    await page.locator('#proxy-tls').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-form-plain.png') });
    // TLS back on: the switch is free again and as it was.
    await page.check('#proxy-tls');
    assert.equal(await page.isDisabled(force), false);
    assert.equal(await page.isChecked(force), true);
    await page.uncheck('#proxy-tls');

    // The server refuses the pair all the same (a form sent by other means).
    const body = await page.evaluate(async () => {
      const f = new URLSearchParams({ name: 'Umleitung', hostnames: 'neu.example.org', mode: 'http', is_active: 'on', listen_port: '8081', force_https: 'on', 'backend_name[]': 'a', 'backend_address[]': '10.0.0.5', 'backend_port[]': '80' });
      const r = await fetch('/proxies', { method: 'POST', body: f });
      return r.text();
    });
    assert.ok(body.includes('„HTTP erzwingen“ leitet auf HTTPS um und braucht deshalb TLS-Terminierung'), body.slice(0, 2000));
  });

  await t.test('the audit lists the changes, not the refused forms', async () => {
    await followLink(page, 'aside[data-shell="sidebar"] a[href="/users"]');
    await followLink(page, 'a[data-tab="/audit"]');
    await page.locator('#audit-table tbody tr').first().waitFor();
    const actions = await page.$$eval('#audit-table tbody tr', (rows) => rows.map((r) => r.getAttribute('data-action')));
    // One host created; the refused creates (a half-typed server row, the redirect without TLS)
    // and the refused edit left no row.
    assert.equal(actions.filter((a) => a === 'POST /proxies').length, 1, actions.join('\n'));
    assert.equal(actions.filter((a) => /^POST \/proxies\/\d+$/.test(a)).length, 0, actions.join('\n'));
    assert.ok(actions.some((a) => /^POST \/proxies\/\d+\/toggle$/.test(a)));
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-audit.png') });
  });

  await t.test('the plain way leaves the HTTPS port: the route shows the port, and the host is saved there without TLS', async () => {
    await followLink(page, 'aside[data-shell="sidebar"] a[href="/proxies"]');
    await followLink(page, '#proxy-new-btn');
    await page.fill('input[name="name"]', 'Klartext');
    await page.fill('#proxy-hostnames', 'klar.example.org');
    const row = page.locator('#proxy-rows [data-row]').first();
    await row.locator('input[name="backend_name[]"]').fill('app');
    await row.locator('input[name="backend_address[]"]').fill('10.0.0.8');
    await row.locator('input[name="backend_port[]"]').fill('8080');
    await page.locator('#proxy-cert-hint').waitFor();
    // HTTPS on its own port: the address says it without a number.
    assert.equal(await page.textContent('#proxy-route'), 'https://klar.example.org  →  10.0.0.8:8080');
    // The interface of the test server listens on 8080: the first port from there the form
    // takes is 8081, and the way out says so before the click.
    const plain = page.locator('#proxy-cert-hint [data-cert-way="plain"]');
    assert.equal(await plain.getAttribute('title'), 'Schaltet die TLS-Terminierung aus und setzt den Listen-Port auf 8081');
    await plain.click();
    assert.equal(await page.inputValue('#proxy-listen-port'), '8081');
    assert.equal(await page.isChecked('#proxy-tls'), false);
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.name), 'listen_port');
    assert.equal(await page.isVisible('#proxy-port-error'), false);
    assert.equal(await page.textContent('#proxy-route'), 'http://klar.example.org:8081  →  10.0.0.8:8080');
    // A port typed by hand is in the route as it is typed; plain HTTP on 443 says so too.
    await page.fill('#proxy-listen-port', '443');
    assert.equal(await page.textContent('#proxy-route'), 'http://klar.example.org:443  →  10.0.0.8:8080');
    await page.fill('#proxy-listen-port', '8081');
    await page.locator('#proxy-route').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-form-plain-port.png') });
    await Promise.all([page.waitForURL(/\/proxies\?success=created$/), page.click('#proxy-save')]);
    const card = page.locator('.px-card', { hasText: 'Klartext' });
    await card.waitFor();
    assert.equal(await card.locator('.px-meta .hp-mono').textContent(), '*:8081');
    assert.equal(await card.locator('.px-meta').textContent().then((t) => /TLS/.test(t)), false);
    await page.screenshot({ path: join(ARTIFACTS, 'proxy-list-plain-port.png'), fullPage: true });
    // Edited again, the form shows the same route.
    await followLink(page, card.locator('text=Bearbeiten'));
    assert.equal(await page.textContent('#proxy-route'), 'http://klar.example.org:8081  →  10.0.0.8:8080');
  });

  assert.deepEqual(problems, [], 'no CSP violations, script errors or alerts');
});
