// Browser test of the notifications page: the SMTP form with a test mail to a real SMTP
// server (aiosmtpd), the test alert, the rules form, the event list, and the viewer refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ARTIFACTS, noteToastsOn, startSMTP, toastShown, useSuite } from './harness.mjs';

let smtp;

const suite = useSuite({
  mode: 'alerts',
  prefix: 'alerts-browser-',
  setUp: async () => { smtp = await startSMTP('alerts-smtp-'); },
  tearDown: async () => { if (smtp) await smtp.stop(); },
});
const { problems } = suite;

// The page's success and error notices appear as toasts of the shell.
async function toast(page, kind, text) {
  await toastShown(page, kind, text);
}

test('the notifications page: mail server, test mail, test alert, rules, events', async (t) => {
  const page = await suite.signIn();
  await noteToastsOn(page);
  const base = suite.url;

  await t.test('the page lists the events and shows no server yet', async () => {
    await page.goto(base + '/settings/alerts');
    assert.equal((await page.textContent('#smtp-status')).trim(), 'nicht eingerichtet');
    const row = page.locator('#events-table tbody tr').first();
    assert.match(await row.textContent(), /Backend "shop" ist DOWN/);
    assert.match(await row.textContent(), /kritisch/);
    assert.match(await row.textContent(), /ausgelöst/);
    assert.ok(await page.locator('#smtp-form input[name="use_starttls"]').isChecked());
    await page.screenshot({ path: join(ARTIFACTS, 'alerts-empty.png'), fullPage: true });
  });

  await t.test('saving the mail server', async () => {
    await page.fill('#smtp-form input[name="host"]', 'localhost');
    await page.fill('#smtp-form input[name="port"]', String(smtp.port));
    await page.fill('#smtp-form input[name="from"]', 'alarm@example.test');
    await page.fill('#smtp-form input[name="to"]', 'ops@example.test');
    await page.uncheck('#smtp-form input[name="use_starttls"]');
    await page.click('#smtp-form button[type="submit"]');
    await page.waitForURL(/success=SMTP-Server/);
    await toast(page, 'ok', 'SMTP-Server gespeichert');
    assert.equal((await page.textContent('#smtp-status')).trim(), 'eingerichtet');
    assert.equal(await page.inputValue('#smtp-form input[name="to"]'), 'ops@example.test');
  });

  await t.test('the test mail arrives', async () => {
    await page.fill('#smtp-test-form input[name="to"]', 'ops@example.test');
    await page.click('#smtp-test-form button[type="submit"]');
    await page.waitForURL(/success=Testmail/);
    await toast(page, 'ok', 'Testmail an ops@example.test verschickt');
    assert.ok(smtp.has(1));
  });

  await t.test('the test alert answers in place', async () => {
    await page.click('#alert-test-btn');
    await page.locator('#alert-test-note:not([hidden])').waitFor();
    assert.equal((await page.textContent('#alert-test-note')).trim(), 'Testalarm verschickt.');
    assert.ok(smtp.has(2));
  });

  await t.test('the rules form keeps 0 and refuses an out-of-range value', async () => {
    await page.check('#rules-form input[name="backend_down_enabled"]');
    await page.fill('#rules-form input[name="sustain_seconds"]', '0');
    await page.fill('#rules-form input[name="cooldown_minutes"]', '0');
    await page.click('#rules-form button[type="submit"]');
    await page.waitForURL(/success=Regeln/);
    await toast(page, 'ok', 'Regeln gespeichert');
    assert.equal(await page.inputValue('#rules-form input[name="sustain_seconds"]'), '0');
    assert.equal(await page.inputValue('#rules-form input[name="cooldown_minutes"]'), '0');
    assert.ok(await page.locator('#rules-form input[name="backend_down_enabled"]').isChecked());
    await page.screenshot({ path: join(ARTIFACTS, 'alerts-saved.png'), fullPage: true });
    // The browser's own bounds stop 3601; the handler refuses it too (a form without them).
    await page.evaluate(() => {
      const f = document.getElementById('rules-form');
      f.noValidate = true;
      f.querySelector('input[name="sustain_seconds"]').value = '3601';
    });
    await page.click('#rules-form button[type="submit"]');
    await page.waitForURL(/error=/);
    await toast(page, 'err', 'Ungueltiger Wert');
    assert.equal(await page.inputValue('#rules-form input[name="sustain_seconds"]'), '0');
  });

  await t.test('a viewer is refused', async () => {
    const vp = await suite.signIn({ username: 'vera', password: 'viewer-pass-1' });
    const resp = await vp.goto(base + '/settings/alerts');
    assert.equal(resp.status(), 403);
    await vp.context().close();
  });

  assert.deepEqual(problems, [], 'no CSP violations, script errors or alerts');
});
