// Browser test of the persons pages and the usage monitor: creating a person, editing one
// without losing the UPN the dialog does not show, the Aktiv switch with its confirmation,
// the detail page, both monitor pages with the timeline dialog; names shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { appendFileSync } from 'node:fs';
import { ARTIFACTS, dbExec, noteToastsHere, toastShown, useSuite, followLink } from './harness.mjs';

const EVIL = '<img src=x onerror=alert(1)>';
const suite = useSuite({ mode: 'persons', prefix: 'persons-browser-' });
const { problems } = suite;

// A JSON call through the page's own fetch (which carries the CSRF token).
function api(page, method, path, body) {
  return page.evaluate(async ([m, p, b]) => {
    const r = await fetch(p, { method: m, headers: { 'Content-Type': 'application/json' }, body: b === null ? undefined : JSON.stringify(b) });
    return { status: r.status, text: await r.text() };
  }, [method, path, body === undefined ? null : body]);
}

test('persons pages and usage monitor', async (t) => {
  const page = await suite.signIn();
  const ctx = page.context();
  const base = suite.url;
  await page.goto(base + '/personen');
  await page.locator('#p-table').waitFor();

  await t.test('the hint of a new installation informs, it is no error', async () => {
    const hint = page.locator('#p-no-hosts');
    await hint.waitFor();
    assert.match(await hint.textContent(), /^Kein Proxy-Host verlangt Gerätezertifikate/);
    assert.deepEqual(await hint.evaluate((e) => [...e.classList]), ['hp-callout-info']);
    // Not the colours of a failure: those of the error flash differ.
    const [hintColor, errColor] = await page.evaluate(() => {
      const probe = document.createElement('p');
      probe.className = 'hp-flash hp-flash-err';
      document.body.appendChild(probe);
      const out = [getComputedStyle(document.getElementById('p-no-hosts')).color, getComputedStyle(probe).color];
      probe.remove();
      return out;
    });
    assert.notEqual(hintColor, errColor);
    await page.screenshot({ path: join(ARTIFACTS, 'persons-new-install.png') });
    // No device yet: the device monitor says so instead of an empty table.
    await page.goto(base + '/monitoring/devices');
    await page.locator('#dm-empty', { hasText: 'Noch kein Gerät.' }).waitFor();
    await page.goto(base + '/personen');
    await page.locator('#p-table').waitFor();
  });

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
    assert.equal(await page.isVisible('#dm-empty'), false);
    await page.screenshot({ path: join(ARTIFACTS, 'devices-monitor.png'), fullPage: true });
    await page.fill('#dm-search', 'kein-solches-geraet');
    await page.locator('#dm-empty', { hasText: 'Kein Gerät passt zu Filter und Suche.' }).waitFor();
  });

  await t.test('live columns: rates of the person\'s devices from the live stream', async () => {
    const made = await api(page, 'POST', '/api/persons', { display_name: 'Lena Live', mail: 'lena@example.org' });
    assert.equal(made.status, 200, made.text);
    const lena = JSON.parse(made.text).id;
    const dev = await api(page, 'POST', '/api/devices', { label: 'Lenas Telefon', platform: 'android', days: 90, person_id: lena });
    assert.equal(dev.status, 200, dev.text);
    const id = JSON.parse(dev.text).id;
    const serial = dbExec(suite.server.dir, `SELECT serial FROM device_certs WHERE id = ${Number(id)}`).trim();
    assert.match(serial, /^[0-9A-F]{8,}$/);
    // HAProxy's request log as the appliance follows it: Lena's phone fetches 7,770 bytes and
    // sends 300 every 200 ms.
    const line = `Dec 14 21:00:00 gw haproxy[4242]: 192.0.2.44:5100 [x] fe_httpcert_shop~ be_http_shop/s 0/0/0/5/5 200 7770 - - ---- 1/1/0/0/0 0/0 {${serial}} "GET /mail HTTP/1.1" 300\n`;
    const feed = setInterval(() => appendFileSync(join(suite.server.dir, 'haproxy-devices.log'), line), 200);
    try {
      await page.goto(base + '/monitoring/personen');
      const row = page.locator(`#pm-table tr[data-person="${lena}"]`);
      await row.waitFor();
      // Each frame of the stream sets the rates anew (a frame without a line in its last two
      // seconds shows "—"): both are read from one frame that has them.
      const rates = await page.waitForFunction((sel) => {
        const r = document.querySelector(sel);
        const down = r?.querySelector('.pm-down')?.textContent || '', up = r?.querySelector('.pm-up')?.textContent || '';
        return /B\/s$/.test(down) && /B\/s$/.test(up) ? { down, up } : null;
      }, `#pm-table tr[data-person="${lena}"]`);
      const { down, up } = await rates.jsonValue();
      await page.waitForFunction(() => /B\/s$/.test(document.querySelector('#pm-sum-down')?.textContent || ''));
      assert.match(down, /KB\/s$/, down);  // about 38 KB/s down, 1.5 KB/s up
      assert.match(up, /B\/s$/, up);
      // Other persons show no rate.
      assert.equal(await page.locator(`#pm-table tr[data-person="${ulla}"] .pm-down`).textContent(), '—');
      await page.screenshot({ path: join(ARTIFACTS, 'persons-monitor-live.png'), fullPage: true });
      // The sightings reach the timeline.
      await row.click();
      await page.locator('#pm-timeline h2', { hasText: 'Verlauf: Lena Live' }).waitFor();
      await page.locator('#pm-events td', { hasText: '192.0.2.44' }).first().waitFor();
      await page.locator('#pm-events td', { hasText: 'Lenas Telefon' }).first().waitFor();
      await page.keyboard.press('Escape');
    } finally {
      clearInterval(feed);
    }
  });

  await t.test('rollout section: the mail preview in a sandboxed frame', async () => {
    await page.goto(base + '/personen/einstellungen');
    await page.locator('#rollout-card input[type="checkbox"][value="windows"]').waitFor();
    // The unsaved choice counts: Android off.
    await page.uncheck('#rollout-card input[type="checkbox"][value="android"]');
    await page.click('#ro-preview');
    const dlg = page.locator('#ro-preview-dlg');
    await dlg.waitFor({ state: 'visible' });
    const frame = page.frameLocator('#ro-preview-frame');
    await frame.locator('body', { hasText: 'Vorname Nachname' }).waitFor();
    const body = await frame.locator('body').textContent();
    assert.match(body, /Windows/);
    assert.doesNotMatch(body, /Android/);
    assert.equal(await page.getAttribute('#ro-preview-frame', 'sandbox'), '');
    assert.match(await page.getAttribute('#ro-preview-frame', 'src'), /^\/api\/rollout\/preview\?platforms=ios%2Cipad%2Cmacos%2Cwindows$/);
    // The header picture is inlined as data and drawn.
    const img = frame.locator('img').first();
    await img.waitFor();
    assert.match(await img.getAttribute('src'), /^data:image\/png;base64,/);
    const box = await img.boundingBox();
    assert.ok(box && box.width > 100, JSON.stringify(box));
    await page.screenshot({ path: join(ARTIFACTS, 'persons-preview-iphone.png') });
    await page.click('#ro-preview-dlg [data-view="windows"]');
    assert.match(await page.getAttribute('#ro-preview-frame', 'style'), /width:680px/);
    const wide = await page.locator('#ro-preview-frame').boundingBox();
    assert.ok(wide && wide.width >= 679, JSON.stringify(wide));  // the whole desktop view fits
    await page.screenshot({ path: join(ARTIFACTS, 'persons-preview-windows.png') });
    await page.click('#ro-preview-dlg .hp-dialog-x');
  });

  await t.test('a device issued on the detail page gives its enrollment link', async () => {
    const made = await api(page, 'POST', '/api/persons', { display_name: 'Uwe Geräte', mail: 'uwe@example.org' });
    assert.equal(made.status, 200, made.text);
    await page.goto(base + '/personen/' + JSON.parse(made.text).id);
    await page.locator('#pd-devices', { hasText: 'Noch kein Gerät.' }).waitFor();
    await page.click('#pd-device-new');
    await page.click('#pd-device-save');
    await page.locator('#pd-device-error', { hasText: 'Bitte eine Bezeichnung angeben' }).waitFor();
    // No host asks for device certificates yet: the dialog says so and how to change it.
    const noHosts = page.locator('#pd-device-dialog [data-no-hosts]');
    assert.ok(await noHosts.isVisible());
    assert.equal((await noHosts.innerText()).trim(),
      'Noch kein Proxy-Host verlangt Geräte-Zertifikate — ein Zertifikat öffnet damit vorerst nichts. Dazu einen Proxy-Host bearbeiten und im Abschnitt Zugriff „Nur mit Geräte-Zertifikat“ anhaken (Proxy Hosts).');
    await page.screenshot({ path: join(ARTIFACTS, 'persons-device-no-hosts.png') });
    await page.fill('#pd-device-dialog input[name="label"]', 'Uwes Telefon');
    await page.selectOption('#pd-device-dialog select[name="platform"]', 'android');
    assert.equal(await page.inputValue('#pd-device-dialog select[name="days"]'), '0');
    await page.selectOption('#pd-device-dialog select[name="days"]', '90');
    await page.click('#pd-device-save');
    const link = page.locator('#pd-device-link');
    await link.waitFor();
    const url = await link.textContent();
    assert.match(url, /\/enroll\/[A-Za-z0-9_-]{43}$/);
    assert.match(await page.textContent('#pd-device-password'), /\S{8,}/);
    // A PKCS#12 file asks for its password: the administrator passes it on.
    assert.match(await page.innerText('#pd-device-pwnote'), /Das Kennwort steht nicht auf der Einrichtungsseite — bitte getrennt weitergeben\.$/);
    assert.match(await page.getAttribute('#pd-device-qr', 'src'), /^data:image\/png;base64,/);
    // A PKCS#12 file is no profile: nothing to say about signing.
    assert.equal(await page.isVisible('#pd-device-unsigned'), false);
    await page.screenshot({ path: join(ARTIFACTS, 'persons-device-issued.png'), fullPage: true });
    await page.locator('#pd-device-dialog button', { hasText: 'Fertig' }).click();
    await page.locator('#pd-devices tr[data-device]', { hasText: 'Uwes Telefon' }).waitFor();
    // The package waits for its device: the state in words, not the raw "pending".
    assert.equal((await page.locator('#pd-devices tr[data-device]', { hasText: 'Uwes Telefon' }).locator('.hp-badge').first().textContent()).trim(), 'wartet auf Abholung');
    // Issued for the 90 days chosen.
    const uwe = JSON.parse((await api(page, 'GET', page.url().replace(/.*\/personen\//, '/api/persons/') + '/devices')).text).devices[0];
    const days = (Date.parse(uwe.not_after) - Date.now()) / 86400000;
    assert.ok(days > 89 && days <= 90, String(days));
    const enroll = await ctx.newPage();
    await enroll.goto(url);
    assert.match(await enroll.textContent('body'), /Zertifikat herunterladen/);
    await enroll.close();
  });

  await t.test('rollout, edit, link, mail and delete of a device on the detail page', async () => {
    const none = await api(page, 'POST', '/api/persons', { display_name: 'Otto Ohnepost' });
    assert.equal(none.status, 200, none.text);
    await page.goto(base + '/personen/' + JSON.parse(none.text).id);
    await page.locator('#pd-name', { hasText: 'Otto Ohnepost' }).waitFor();
    assert.equal(await page.isDisabled('#pd-rollout'), true);

    const made = await api(page, 'POST', '/api/persons', { display_name: 'Eva Edit', mail: 'eva@example.org' });
    assert.equal(made.status, 200, made.text);
    const eva = JSON.parse(made.text).id;
    const dev = await api(page, 'POST', '/api/devices', { label: 'Evas Laptop', platform: 'windows', person_id: eva });
    assert.equal(dev.status, 200, dev.text);
    const issuedURL = JSON.parse(dev.text).url;
    await page.goto(base + '/personen/' + eva);
    await page.click('#pd-rollout');
    await page.locator('#pd-flash', { hasText: '1 Profile eingereiht — sie gehen nacheinander raus.' }).waitFor();

    const row = page.locator('#pd-devices tr[data-device]', { hasText: 'Evas Laptop' });
    await row.locator('[data-action="edit"]').click();
    await page.fill('#pd-edit-dialog input[name="label"]', '  ');
    await page.click('#pd-edit-save');
    await page.locator('#pd-edit-error', { hasText: 'Bitte eine Bezeichnung angeben' }).waitFor();
    await page.fill('#pd-edit-dialog input[name="label"]', 'Evas Tablet');
    await page.click('#pd-edit-save');
    const renamed = page.locator('#pd-devices tr[data-device]', { hasText: 'Evas Tablet' });
    await renamed.waitFor();

    // The waiting package shown again: a link of the same form as when it was issued.
    await renamed.locator('[data-action="link"]').click();
    await page.locator('#pd-device-link', { hasText: '/enroll/' }).waitFor();
    assert.equal((await page.textContent('#pd-device-link')).replace(/[^/]+$/, ''), issuedURL.replace(/[^/]+$/, ''));
    await page.locator('#pd-device-dialog h2', { hasText: 'Einrichtung für dieses Gerät' }).waitFor();
    await page.locator('#pd-device-dialog button', { hasText: 'Fertig' }).click();

    // No mail sender here: the server's refusal shows in the mail dialog.
    await renamed.locator('[data-action="mail"]').click();
    assert.equal(await page.inputValue('#pd-mail-dialog input[name="to"]'), 'eva@example.org');
    await page.click('#pd-mail-send');
    await page.locator('#pd-mail-error', { hasText: 'Kein E-Mail-Versand eingerichtet' }).waitFor();
    await page.locator('#pd-mail-dialog button', { hasText: 'Abbrechen' }).click();

    // Re-issue: a new link; the old certificate stays as a revoked row, which is then deleted.
    await renamed.locator('[data-action="reissue"]').click();
    await page.locator('#pd-device-dialog h2', { hasText: 'Neu ausgestellt' }).waitFor();
    await page.locator('#pd-device-link', { hasText: '/enroll/' }).waitFor();
    await page.locator('#pd-device-dialog button', { hasText: 'Fertig' }).click();
    const old = page.locator('#pd-devices tr[data-device]', { hasText: 'gesperrt' });
    await old.waitFor();
    assert.equal(await page.locator('#pd-devices tr[data-device]').count(), 2);
    await old.locator('[data-action="delete"]').click();
    await old.waitFor({ state: 'detached' });
    const left = JSON.parse((await api(page, 'GET', '/api/persons/' + eva + '/devices')).text).devices;
    assert.deepEqual(left.map((d) => [d.label, d.status === 'revoked']), [['Evas Tablet', false]]);
    await page.locator('#pd-devices tr[data-device] [data-action="delete"]').click();
    await page.locator('#pd-devices', { hasText: 'Noch kein Gerät.' }).waitFor();
  });

  await t.test('mail profiles: add, edit and delete on the detail page', async () => {
    await page.click('#pd-profile-new');
    await page.click('#pd-profile-save');
    await page.locator('#pd-profile-error', { hasText: 'Das Profil braucht einen Namen — er steht später zur Auswahl' }).waitFor();
    await page.fill('#pd-profile-dialog input[name="name"]', 'Büro');
    await page.click('#pd-profile-save');
    await page.locator('#pd-profile-error', { hasText: 'Bitte den Proxy-Host wählen' }).waitFor();
    await page.selectOption('#pd-profile-dialog select[name="proxy_host_id"]', { label: 'Exchange (mail.test)' });
    await page.fill('#pd-profile-dialog input[name="eas_user"]', 'eva');
    await page.click('#pd-profile-save');
    const row = page.locator('#pd-profiles tr[data-profile]', { hasText: 'Büro' });
    await row.waitFor();
    assert.match(await row.textContent(), /Exchange\s*mail\.test\s*eva@example\.org\s*manuell/);
    await row.locator('[data-action="edit"]').click();
    assert.equal(await page.inputValue('#pd-profile-dialog input[name="eas_user"]'), 'eva');
    await page.fill('#pd-profile-dialog input[name="name"]', 'Büro neu');
    await page.click('#pd-profile-save');
    await page.locator('#pd-profiles tr[data-profile]', { hasText: 'Büro neu' }).waitFor();
    // A device issued with the profile carries its mail account, the server name from the host.
    await page.click('#pd-device-new');
    await page.fill('#pd-device-dialog input[name="label"]', 'Evas iPhone');
    await page.selectOption('#pd-device-dialog select[name="platform"]', 'ios');
    await page.selectOption('#pd-device-dialog select[name="mail_profile_id"]', { label: 'Büro neu' });
    await page.click('#pd-device-save');
    await page.locator('#pd-device-link').waitFor();
    // No certificate signs profiles for this address: the dialog says the profile is unsigned.
    await page.locator('#pd-device-unsigned').waitFor();
    // The profile carries its import password: nothing to pass on, as the iPhone's page says.
    const pwNote = await page.innerText('#pd-device-pwnote');
    assert.match(pwNote, /Das Profil bringt sein Import-Kennwort selbst mit: auf dem Gerät wird es nicht abgefragt, nichts muss weitergegeben werden\.$/);
    assert.doesNotMatch(pwNote, /weitergeben\./);
    // The long link wraps inside the dialog instead of running past its right edge.
    const [linkRight, bodyRight] = await page.evaluate(() => [
      document.getElementById('pd-device-link').getBoundingClientRect().right,
      document.getElementById('pd-device-issued').getBoundingClientRect().right]);
    assert.ok(linkRight <= bodyRight, `link ends at ${linkRight}, dialog body at ${bodyRight}`);
    assert.equal(await page.textContent('#pd-device-unsigned'),
      'Das Profil ist nicht signiert: das Gerät zeigt es beim Installieren als „Nicht überprüft“ an, es lässt sich aber installieren. Signiert wird es, sobald für die Adresse dieses Links ein Zertifikat vorliegt.');
    await page.screenshot({ path: join(ARTIFACTS, 'persons-device-unsigned.png') });
    // The iPhone's page asks for the mailbox password: this profile sets up the mailbox.
    const evaLink = await page.textContent('#pd-device-link');
    const iphone = await ctx.browser().newContext({ userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1' });
    const evaPage = await iphone.newPage();
    await evaPage.goto(evaLink);
    await evaPage.locator('#enroll-normal').waitFor();
    assert.equal(await evaPage.textContent('#enroll-apple-note'), 'Beim Einrichten fragt das Gerät nach dem Kennwort deines Postfachs.');
    assert.match(await evaPage.textContent('#enroll-normal ol'), /Das Kennwort des Postfachs eingeben\./);
    await iphone.close();
    await page.locator('#pd-device-dialog button', { hasText: 'Fertig' }).click();
    const devs = JSON.parse((await api(page, 'GET', page.url().replace(/.*\/personen\//, '/api/persons/') + '/devices')).text).devices;
    assert.deepEqual(devs.map((d) => [d.label, d.eas_host, d.eas_email, d.eas_user]), [['Evas iPhone', 'mail.test', 'eva@example.org', 'eva']]);
    await page.screenshot({ path: join(ARTIFACTS, 'persons-profiles.png'), fullPage: true });
    await page.locator('#pd-profiles tr[data-profile] [data-action="delete"]').click();
    await page.locator('#pd-profiles', { hasText: 'Keine Mail-Profile.' }).waitFor();
  });

  await t.test('settings: enrollment switches, link validity and never-used devices', async () => {
    // Three devices of a person, two of them made 40 days ago and never used.
    const made = await api(page, 'POST', '/api/persons', { display_name: 'Nora Nie', mail: 'nora@example.org' });
    assert.equal(made.status, 200, made.text);
    const nora = JSON.parse(made.text).id;
    const age = (label) => dbExec(suite.server.dir,
      `UPDATE device_certs SET created_at = strftime('%Y-%m-%d %H:%M:%f', 'now', '-40 days') || ' +0000 UTC' WHERE label = '${label}'`);
    for (const label of ['Noras Alt', 'Noras Zweit', 'Noras Neu']) {
      const dev = await api(page, 'POST', '/api/devices', { label, platform: 'ios', person_id: nora });
      assert.equal(dev.status, 200, dev.text);
    }
    age('Noras Alt');
    await page.goto(base + '/personen');
    // The switches work once Alpine has started on the swapped-in page.
    await followLink(page, '#hp-subtabs a[href="/personen/einstellungen"]');
    await page.waitForURL(base + '/personen/einstellungen');

    // Outside enrollment, with its confirmation, and browser access; both stay after a reload.
    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); });
    await page.click('#dev-external-switch');
    await page.waitForFunction(() => document.querySelector('#dev-external-switch').getAttribute('aria-checked') === 'true');
    assert.match(asked, /aus dem Internet/);
    await page.locator('#dev-external-text', { hasText: 'an das erste Gerät gebunden' }).waitFor();
    await page.click('#dev-canames-switch');
    await page.waitForFunction(() => document.querySelector('#dev-canames-switch').getAttribute('aria-checked') === 'false');
    await page.locator('#dev-canames-text', { hasText: 'Mailprogramme funktionieren weiter' }).waitFor();
    // The validity and the rotting age come from reads of their own; one answering after a
    // value is typed would put the stored value back into the field (its defaults are the
    // stored values here, so no text tells them apart): the answers are waited for.
    const settingsRead = Promise.all(['/api/devices/enroll-ttl', '/api/devices/rot'].map((path) =>
      page.waitForResponse((r) => new URL(r.url()).pathname === path && r.request().method() === 'GET')
        .then((r) => r.finished())));
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#dev-external-switch').getAttribute('aria-checked') === 'true' &&
      document.querySelector('#dev-canames-switch').getAttribute('aria-checked') === 'false');
    // This page embeds a sandboxed frame: its toasts are noted from here on, in the page alone.
    await noteToastsHere(page);

    // Link validity: refused out of bounds, then stored.
    await settingsRead;
    await page.locator('#dev-ttl-text', { hasText: 'Zurzeit 72 Stunden' }).waitFor();
    await page.fill('#dev-ttl-hours', '721');
    await page.click('#dev-ttl-save');
    await toastShown(page, 'err', 'Bitte 1 bis 720 Stunden angeben');
    await page.fill('#dev-ttl-hours', '48');
    await page.click('#dev-ttl-save');
    await page.locator('#dev-ttl-text', { hasText: 'Zurzeit 48 Stunden' }).waitFor();

    // Rotting age: refused, then off (the list then looks 30 days back), then 35 days.
    await page.fill('#unused-rot-days', '3651');
    await page.click('#unused-rot-save');
    await toastShown(page, 'err', 'Bitte 0 (aus) bis 3650 Tage angeben');
    await page.fill('#unused-rot-days', '0');
    await page.click('#unused-rot-save');
    await page.locator('#unused-rot-text', { hasText: 'Verrotten ist aus' }).waitFor();
    await page.locator('#unused-days', { hasText: '30' }).waitFor();
    await page.fill('#unused-rot-days', '35');
    await page.click('#unused-rot-save');
    await page.locator('#unused-rot-text', { hasText: 'nach 35 Tagen gesperrt' }).waitFor();
    await page.locator('#unused-days', { hasText: '35' }).waitFor();
    await page.locator('#unused-table tr[data-device]', { hasText: 'Noras Alt' }).waitFor();
    assert.match(await page.textContent('#unused-table tr[data-device]'), /Nora Nie.*40 Tage/s);

    // A device that turned never-used after the list was shown: the prune is refused and the
    // list shown again; the second prune deletes both.
    age('Noras Zweit');
    page.once('dialog', (d) => { asked = d.message(); });
    await page.click('#unused-prune');
    assert.match(asked, /^1 ungenutzte Profile \(älter als 35 Tage\) endgültig löschen/);
    await toastShown(page, 'err', 'die Liste hat sich geändert: neu in der Liste „Noras Zweit“ (Nora Nie) — bitte neu ansehen');
    await page.locator('#unused-count', { hasText: '2 ungenutzt' }).waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'persons-settings-devices.png'), fullPage: true });
    // The same number but other devices: one was used, another turned never-used. The prune
    // sends the devices shown and is refused, naming which came and which went; the list shown
    // again is the one deleted.
    dbExec(suite.server.dir,
      `UPDATE device_certs SET last_seen = strftime('%Y-%m-%d %H:%M:%f', 'now') || ' +0000 UTC' WHERE label = 'Noras Alt'`);
    age('Noras Neu');
    await page.click('#unused-prune');
    await toastShown(page, 'err', 'die Liste hat sich geändert: neu in der Liste „Noras Neu“ (Nora Nie); nicht mehr in der Liste „Noras Alt“ (Nora Nie) (inzwischen eingerichtet oder gesperrt) — bitte neu ansehen');
    await page.locator('#unused-table tr[data-device]', { hasText: 'Noras Neu' }).waitFor();
    await page.click('#unused-prune');
    await toastShown(page, 'ok', '2 ungenutzte Profile gelöscht.');
    await page.locator('#unused-empty').waitFor();
    const left = JSON.parse((await api(page, 'GET', '/api/persons/' + nora + '/devices')).text).devices;
    assert.deepEqual(left.map((d) => d.label), ['Noras Alt']);
    // Back to the defaults for the cases after this one.
    assert.equal((await api(page, 'POST', '/api/devices/external', { enabled: false })).status, 200);
    assert.equal((await api(page, 'POST', '/api/devices/ca-names', { enabled: true })).status, 200);
  });

  await t.test('persons list: status selector and bulk actions with refusals per person', async () => {
    const mk = async (body) => {
      const r = await api(page, 'POST', '/api/persons', body);
      assert.equal(r.status, 200, r.text);
      return JSON.parse(r.text).id;
    };
    const anna = await mk({ display_name: 'Bulk Anna', mail: 'anna@example.org' });
    const ben = await mk({ display_name: 'Bulk Ben' });
    const dev = await api(page, 'POST', '/api/devices', { label: 'Annas Telefon', platform: 'android', days: 90, person_id: anna });
    assert.equal(dev.status, 200, dev.text);
    await page.click('.hp-nav-link[href="/personen"]');
    await page.locator(`#p-table tr[data-person="${anna}"]`).waitFor();
    await page.fill('#p-search', 'Bulk');
    await page.selectOption('#p-status', 'none');
    await page.locator(`#p-table tr[data-person="${anna}"]`).waitFor({ state: 'hidden' });
    assert.equal(await page.isVisible(`#p-table tr[data-person="${ben}"]`), true);
    await page.selectOption('#p-status', '');

    await page.click('#p-select-mode');
    await page.check('#p-select-all');
    await page.locator('#p-bulk-count', { hasText: '2 ausgewählt' }).waitFor();
    // A changed filter ends the selection: a bulk action never reaches a person it hides.
    await page.selectOption('#p-status', 'none');
    await page.locator('#p-bulk-count', { hasText: '0 ausgewählt' }).waitFor();
    assert.equal(await page.isDisabled('#p-bulk-delete'), true);
    await page.check('#p-select-all');
    await page.locator('#p-bulk-count', { hasText: '1 ausgewählt' }).waitFor();
    await page.selectOption('#p-status', '');
    await page.locator('#p-bulk-count', { hasText: '0 ausgewählt' }).waitFor();
    await page.check('#p-select-all');
    await page.locator('#p-bulk-count', { hasText: '2 ausgewählt' }).waitFor();
    await page.click('#p-bulk-rollout');
    await page.locator('#p-bulk-summary', { hasText: '1 Person(en) eingereiht (1 Profile), 1 ohne Mailadresse übersprungen.' }).waitFor();

    await page.click('#p-bulk-pause');
    await page.locator('#p-bulk-summary', { hasText: '2 Person(en) pausiert (1 Gerät(e)).' }).waitFor();
    await page.locator(`#p-table tr[data-person="${anna}"] .p-status`, { hasText: 'pausiert' }).waitFor();

    // Anna still has her device: the server refuses her, Ben goes.
    await page.click('#p-bulk-delete');
    await page.locator('#p-bulk-summary', { hasText: '1 Person(en) gelöscht, 1 abgelehnt:' }).waitFor();
    const refusal = page.locator(`#p-bulk-errors li[data-person="${anna}"]`);
    assert.equal((await refusal.textContent()).trim(), 'Bulk Anna: die Person hat noch 1 Gerät(e) — erst löschen oder verschieben');
    await page.locator(`#p-table tr[data-person="${ben}"]`).waitFor({ state: 'detached' });
    await page.locator('#p-bulk-count', { hasText: '1 ausgewählt' }).waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'persons-bulk.png'), fullPage: true });
    await page.click('#p-select-mode');
    await page.fill('#p-search', '');
  });

  await t.test('a viewer sees the settings and the list without writing controls', async () => {
    const vp = await suite.signIn({ username: 'vera', password: 'viewer-pass-1' });
    await vp.click('.hp-nav-link[href="/personen"]');
    await vp.locator('#p-table tr[data-person]').first().waitFor();
    for (const sel of ['#p-select-mode', '#p-new', '#p-table [data-action="delete"]']) {
      assert.equal(await vp.locator(sel).first().isVisible(), false, sel);
    }
    // The controls are disabled or hidden by Alpine, which starts on the swapped-in page last.
    await followLink(vp, '#hp-subtabs a[href="/personen/einstellungen"]');
    await vp.locator('#dev-ttl-text', { hasText: 'Zurzeit' }).waitFor();
    await vp.locator('#unused-count').waitFor();
    for (const sel of ['#dev-external-switch', '#dev-canames-switch']) assert.equal(await vp.isDisabled(sel), true, sel);
    for (const sel of ['#dev-ttl-save', '#unused-rot-save', '#unused-prune']) assert.equal(await vp.isVisible(sel), false, sel);
    await vp.context().close();
  });

  await t.test('no CSP violation or script error', () => {
    assert.deepEqual(problems, []);
  });
  await ctx.close();
});
