// Browser test of passkeys: Chromium's virtual authenticator registers a passkey on the profile
// page, and the sign-in page signs in with it after signing out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ADMIN_PW, ARTIFACTS, expectStartPage, signInOn, useSuite } from './harness.mjs';

// Passkeys need a host name: WebAuthn refuses IP addresses as relying-party ids.
const suite = useSuite({ mode: 'ready', prefix: 'passkeys-browser-', host: 'localhost' });
const { problems } = suite;

test('register a passkey on the profile, sign out, sign in with it, remove it', async (t) => {
  const base = suite.url;
  const page = await suite.newPage({ viewport: { width: 1280, height: 820 }, watch: { alerts: false } });
  const ctx = page.context();

  const cdp = await ctx.newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2', transport: 'internal', hasResidentKey: true,
      hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true,
    },
  });

  await signInOn(page, base);
  await page.goto(base + '/profile');

  const rows = page.locator('#passkey-card .hp-list-row');

  await t.test('registering asks for the password and lists the passkey', async () => {
    assert.ok(await page.isDisabled('#passkey-add'), 'disabled without a password');
    await page.fill('#passkey-password', 'wrong-password');
    await page.click('#passkey-add');
    await page.locator('#passkey-error:not([hidden])').waitFor();
    assert.equal((await page.textContent('#passkey-error')).trim(), 'Passwort falsch oder zu viele Versuche');
    assert.equal(await page.inputValue('#passkey-password'), '', 'the password field is emptied');

    await page.fill('#passkey-password', ADMIN_PW);
    await Promise.all([page.waitForEvent('load'), page.click('#passkey-add')]);
    await rows.first().waitFor();
    assert.equal(await rows.count(), 1);
    assert.match(await rows.first().textContent(), /seit \S/);
    assert.doesNotMatch(await rows.first().textContent(), /zuletzt/);
    const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
    assert.equal(credentials.length, 1);
    await page.screenshot({ path: join(ARTIFACTS, 'passkeys-profile.png'), fullPage: true });
  });

  await t.test('the same authenticator cannot be registered twice', async () => {
    await page.fill('#passkey-password', ADMIN_PW);
    await page.click('#passkey-add');
    await page.locator('#passkey-error:not([hidden])').waitFor();
    assert.equal((await page.textContent('#passkey-error')).trim(), 'Registrierung abgebrochen.');
    assert.equal(await rows.count(), 1);
  });

  await t.test('sign out, then sign in with the passkey alone', async () => {
    await Promise.all([page.waitForURL(base + '/login'), page.click('.hp-logout button')]);
    await page.click('#passkey-login');
    await page.locator('#login-error:not([hidden])').waitFor();
    assert.equal((await page.textContent('#login-error')).trim(), 'Bitte zuerst den Benutzernamen eingeben.');

    await page.fill('input[name="username"]', 'admin');
    await page.click('#passkey-login');
    await expectStartPage(page, base);
    assert.equal(await page.textContent('.hp-profile-name'), 'admin');
    await page.goto(base + '/profile');
    assert.match(await rows.first().textContent(), /zuletzt/);
    const { credentials } = await cdp.send('WebAuthn.getCredentials', { authenticatorId });
    assert.ok(credentials[0].signCount >= 1, 'the authenticator signed');
  });

  await t.test('removing the passkey needs the password', async () => {
    await rows.first().locator('input[name="password"]').fill(ADMIN_PW);
    await Promise.all([page.waitForURL(/\/profile\?success=passkey_removed/),
      rows.first().locator('button:has-text("Entfernen")').click()]);
    await page.locator('text=Noch keine Passkeys registriert.').waitFor();
    assert.equal(await rows.count(), 0);

    // Without a passkey the sign-in page says so.
    await Promise.all([page.waitForURL(base + '/login'), page.click('.hp-logout button')]);
    await page.fill('input[name="username"]', 'admin');
    await page.click('#passkey-login');
    await page.locator('#login-error:not([hidden])').waitFor();
    assert.equal((await page.textContent('#login-error')).trim(), 'Kein Passkey für diesen Nutzer');
  });

  await ctx.close();
  assert.deepEqual(problems, [], 'no CSP violations or script errors');
});
