// Browser tests of the sign-in, shell, profile, users, audit and wizard pages.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ADMIN_PW, ARTIFACTS, CEILING, expectStartPage, noteToastsOn, submitLogin, toastShown, useSuite, followLink } from './harness.mjs';
import { totpCode, currentStep } from './totp.mjs';

const EVIL = '"><script>alert(1)</script>';

const suite = useSuite({ prefix: 'pages-browser-' });
const { problems } = suite; // CSP violations and alerts, over every page of every test

function newPage() {
  return suite.newPage({ viewport: { width: 1280, height: 820 } });
}

function expectNoProblems() {
  assert.deepEqual(problems, [], 'no CSP violations, script errors or alerts');
}

let ready;

test('sign-in, shell, in-app navigation, sorting, toasts and the viewer', async (t) => {
  ready = await suite.startServer('ready');
  const page = await newPage();
  await noteToastsOn(page);
  const base = ready.url;

  await t.test('a wrong password shows the error in place', async () => {
    await submitLogin(page, base, 'admin', 'wrong-password');
    await page.locator('#login-error:not([hidden])').waitFor();
    assert.equal((await page.textContent('#login-error')).trim(), 'Benutzername oder Passwort ungültig.');
    await page.screenshot({ path: join(ARTIFACTS, 'login.png') });
  });

  await t.test('the right password leads into the shell', async () => {
    await page.fill('input[name="password"]', ADMIN_PW);
    await page.click('#login-submit');
    await expectStartPage(page, base);
    await page.goto(base + '/profile');
    assert.equal(await page.textContent('.hp-title-page'), 'Profile');
    assert.ok(await page.isVisible('text=Dein Konto: Passwort, Zwei-Faktor-Anmeldung und Passkeys.'));
    assert.equal(await page.locator('.hp-nav-section', { hasText: 'System' }).count(), 1);
    await page.screenshot({ path: join(ARTIFACTS, 'profile.png'), fullPage: true });
  });

  await t.test('creating accounts shows a toast; hostile names stay text', async () => {
    await page.goto(base + '/users');
    for (const [name, role] of [['bert', 'viewer'], [EVIL, 'viewer'], ['anton', 'admin']]) {
      await page.click('#user-new-btn');
      await page.fill('#user-create input[name="username"]', name);
      await page.fill('#user-create input[name="password"]', 'viewer-pass-1');
      await page.selectOption('#user-create select[name="role"]', role);
      // From the second account on the page is already at the address the answer leads to:
      // the new account's row says the answer is there.
      await page.click('#user-create button[type="submit"]');
      await page.locator('#users-rows tr', { hasText: name }).waitFor();
      assert.match(page.url(), /\/users\?success=created/);
      await toastShown(page, 'ok', 'User angelegt.');
    }
    const names = await page.$$eval('#users-rows tr .hp-strong', (els) => els.map((e) => e.firstChild.textContent.trim()));
    assert.ok(names.includes(EVIL), 'the hostile name is shown as text: ' + JSON.stringify(names));
    assert.equal(await page.locator('#users-rows script').count(), 0);
  });

  await t.test('a toast of the shell API: at most four, text only', async () => {
    await page.evaluate(() => { for (let i = 1; i <= 5; i++) window.zervToast('<b>Nachricht ' + i + '</b>', 'info'); });
    const toasts = page.locator('#zerv-toasts .zt');
    assert.equal(await toasts.count(), 4);
    assert.equal(await toasts.last().locator('.zt-msg').textContent(), '<b>Nachricht 5</b>');
    assert.equal(await page.locator('#zerv-toasts b').count(), 0);
  });

  await t.test('sorting a table: by value, reversed, back to the server order', async () => {
    await page.goto(base + '/users');
    const order = () => page.$$eval('#users-rows tr', (rows) => rows.map((r) => r.getAttribute('data-search').split(' ')[0]));
    const server = await order();
    await page.click('#users-table th:has-text("Benutzer")');
    const asc = await order();
    assert.deepEqual(asc, [...server].sort((a, b) => a.localeCompare(b, 'de', { sensitivity: 'base' })));
    await page.click('#users-table th:has-text("Benutzer")');
    assert.deepEqual(await order(), [...asc].reverse());
    await page.click('#users-table th:has-text("Benutzer")');
    assert.deepEqual(await order(), server);
    assert.equal(await page.locator('#users-table th:has-text("Aktionen").ts-sortable').count(), 0);
  });

  await t.test('in-app navigation keeps the shell; the back button works', async () => {
    await page.goto(base + '/profile');
    await page.evaluate(() => { window.__sameDocument = 'yes'; });
    await followLink(page, '.hp-nav-link:has-text("Benutzer & Audit")');
    await page.waitForURL(base + '/users');
    await page.locator('#users-page').waitFor();
    assert.equal(await page.evaluate(() => window.__sameDocument), 'yes', 'no full page load');
    assert.equal(await page.textContent('.hp-title-page'), 'Benutzer');
    assert.ok(await page.locator('.hp-nav-link.active', { hasText: 'Benutzer & Audit' }).isVisible());
    // Scripts of the swapped-in page run: the filter counts are filled.
    assert.equal(await page.textContent('[data-count="all"]'), '4');

    const tabBar = await page.evaluateHandle(() => document.getElementById('hp-subtabs'));
    await page.click('#hp-subtabs a[data-tab="/audit"]');
    await page.waitForURL(base + '/audit');
    await page.locator('#audit-page').waitFor();
    assert.equal(await page.evaluate((el) => el === document.getElementById('hp-subtabs'), tabBar), true, 'the tab bar stays');
    assert.equal(await page.getAttribute('#hp-subtabs a.active', 'data-tab'), '/audit');
    // The audit rows show the hostile name as text as well.
    assert.ok((await page.textContent('#audit-rows')).includes(EVIL));

    await page.goBack();
    await page.waitForURL(base + '/users');
    await page.locator('#users-page').waitFor();
    assert.equal(await page.evaluate(() => window.__sameDocument), 'yes');
    assert.equal(await page.getAttribute('#hp-subtabs a.active', 'data-tab'), '/users');
    await page.screenshot({ path: join(ARTIFACTS, 'shell.png'), fullPage: true });
  });

  await t.test('navigation re-runs only scripts that carry the answer\'s own nonce', async () => {
    // Plant two scripts in the answer's content area: one without a nonce, one with a wrong one.
    await page.route(base + '/audit', async (route) => {
      const res = await route.fetch();
      let body = await res.text();
      body = body.replace('<div class="hp-page" id="audit-page">',
        '<script>window.__planted = 1;</script><script nonce="AAAAAAAAAAAAAAAAAAAAAA">window.__planted = 2;</script><div class="hp-page" id="audit-page">');
      await route.fulfill({ response: res, body });
    });
    await page.goto(base + '/users');
    await page.click('#hp-subtabs a[data-tab="/audit"]');
    await page.waitForURL(base + '/audit');
    await page.locator('#audit-page').waitFor();
    await page.waitForFunction(() => document.querySelector('[data-count="all"]').textContent !== '');
    assert.equal(await page.evaluate(() => window.__planted), undefined, 'planted scripts never run');
    await page.unroute(base + '/audit');
  });

  await t.test('a viewer sees no System section and is refused on a write', async () => {
    const vp = await newPage();
    await submitLogin(vp, base, 'bert', 'viewer-pass-1');
    await expectStartPage(vp, base);
    assert.equal(await vp.locator('.hp-nav-section', { hasText: 'System' }).count(), 0);
    assert.ok(await vp.locator('.hp-badge-view').isVisible());
    const res = await vp.evaluate(async () => {
      const r = await fetch('/users', { method: 'POST', body: new URLSearchParams({ username: 'x', password: 'xxxxxxxx', role: 'admin' }) });
      return { status: r.status, text: await r.text() };
    });
    assert.equal(res.status, 403);
    assert.equal(res.text.trim(), 'Forbidden: viewers cannot modify configuration');
    const page403 = await vp.goto(base + '/users');
    assert.equal(page403.status(), 403);
    await vp.context().close();
  });

  await t.test('the hostile user signs in and sees its name as text', async () => {
    const ep = await newPage();
    await submitLogin(ep, base, EVIL, 'viewer-pass-1');
    await expectStartPage(ep, base);
    assert.equal(await ep.textContent('.hp-profile-name'), EVIL);
    await ep.goto(base + '/profile');
    assert.equal(await ep.textContent('.hp-account-name'), EVIL);
    await ep.context().close();
  });

  await t.test('TOTP: set up on the profile, then sign in with a code', async () => {
    await page.goto(base + '/profile');
    await Promise.all([page.waitForURL(base + '/profile/2fa/setup'), page.click('button:has-text("Setup 2FA")')]);
    const secret = (await page.textContent('#totp-secret')).trim();
    assert.match(secret, /^[A-Z2-7]{32}$/);
    let step = currentStep();
    await page.fill('input[name="code"]', totpCode(secret, step));
    await page.fill('input[name="password"]', ADMIN_PW);
    await Promise.all([page.waitForURL(/\/profile\?success=2fa_enabled/), page.click('button:has-text("Enable 2FA")')]);
    await toastShown(page, 'ok', 'Zwei-Faktor-Authentifizierung aktiviert.');
    assert.ok(await page.locator('.hp-profile-link .hp-badge-2fa').isVisible());

    const tp = await newPage();
    await submitLogin(tp, base, 'admin', ADMIN_PW);
    await tp.waitForURL(base + '/login/2fa');
    // The code used to enable is spent; the next step's code is accepted.
    await tp.fill('input[name="code"]', totpCode(secret, step));
    await Promise.all([tp.waitForURL(/\/login\/2fa\?error=invalid/), tp.click('button:has-text("Verify")')]);
    assert.ok(await tp.isVisible('text=Invalid authentication code.'));
    // The next code after the spent one, or the current one when its step has passed since (a
    // busy host may take minutes to get here, and a code from too long ago is refused).
    await tp.fill('input[name="code"]', totpCode(secret, Math.max(step + 1, currentStep())));
    await tp.click('button:has-text("Verify")');
    await expectStartPage(tp, base);
    assert.equal(await tp.textContent('.hp-profile-name'), 'admin');
    await tp.context().close();
  });

  await page.context().close();
  expectNoProblems();
});

test('the first-run wizard on a fresh database', async () => {
  const fresh = await suite.startServer('fresh');
  const page = await newPage();
  const base = fresh.url;
  await submitLogin(page, base, 'admin', ADMIN_PW);
  await page.waitForURL(base + '/setup', { timeout: CEILING });
  await page.evaluate(() => localStorage.removeItem('zerv_setup_step'));
  await page.reload();
  assert.equal(await page.textContent('#wiz-title'), 'Willkommen');
  await page.screenshot({ path: join(ARTIFACTS, 'wizard.png'), fullPage: true });

  // Other pages are held back while the wizard is open.
  await page.goto(base + '/users');
  await page.waitForURL(base + '/setup');

  await page.click('#wiz-next');
  assert.equal(await page.textContent('#wiz-title'), 'Passwort ändern');
  assert.ok(await page.isHidden('#wiz-next'), 'the mandatory step has no "Weiter"');
  // Finishing first is refused.
  await page.evaluate(() => { localStorage.setItem('zerv_setup_step', '10'); });
  await page.reload();
  // The refusal comes back to /setup, where the page already is: its message marks the answer.
  await page.evaluate(() => document.querySelector('form[action="/setup/complete"]').submit());
  await page.locator('#wiz-msg:not([hidden])').waitFor();
  assert.equal(await page.textContent('#wiz-msg'), 'Bitte zuerst das Passwort ändern.');
  assert.equal(new URL(page.url()).search, '');

  await page.evaluate(() => { localStorage.setItem('zerv_setup_step', '2'); });
  await page.reload();
  const pw = page.locator('.wiz-step[data-step="2"]');
  await pw.locator('input[name="current_password"]').fill(ADMIN_PW);
  await pw.locator('input[name="new_password"]').fill('new-admin-pass-2');
  await pw.locator('input[name="confirm_password"]').fill('new-admin-pass-2');
  await pw.locator('button[type="submit"]').click();
  await page.locator('#wiz-msg:not([hidden])').waitFor();
  assert.equal(await page.textContent('#wiz-msg'), 'Gespeichert.');
  assert.equal(await page.textContent('#wiz-title'), 'Zwei-Faktor (optional)');
  for (let i = 3; i < 10; i++) await page.click('#wiz-skip');
  assert.equal(await page.textContent('#wiz-title'), 'Fertig');
  assert.ok(await page.locator('.wiz-summary li.is-ok', { hasText: 'Passwort geändert' }).isVisible());
  await page.click('button:has-text("Einrichtung abschließen")');
  await expectStartPage(page, base, '?success=setup_done');
  await page.goto(base + '/users');
  assert.equal(new URL(page.url()).pathname, '/users', 'the wizard no longer holds pages back');
  await page.context().close();
  expectNoProblems();
});
