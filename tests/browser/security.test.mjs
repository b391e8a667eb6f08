// Browser test of the security overview and the CrowdSec wizard card: the merged table with
// its layer chips and host selector, texts from the store shown as text, the CrowdSec page with
// its switch, form and setup card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ARTIFACTS, startSuite, stopSuite } from './harness.mjs';
import { signIn } from './session.mjs';

let browser;
let server;
const problems = [];

before(async () => {
  ({ browser, server } = await startSuite('security', { prefix: 'security-browser-' }));
});

after(() => stopSuite(browser, server));

test('the security overview and the CrowdSec setup card', async (t) => {
  const page = await signIn(browser, server, problems);

  await t.test('chips and host filter', async () => {
    await page.goto(server.url + '/security');
    await page.waitForFunction(() => document.querySelector('#sec-updated').textContent !== '–');
    const rows = () => page.locator('#sec-table tbody tr');
    assert.equal(await rows().count(), 3);
    assert.equal((await page.textContent('#sec-chips [data-layer="*"] .hp-chip-n')).trim(), '3');
    assert.equal((await page.textContent('#sec-chips [data-layer="Blocklist"] .hp-chip-n')).trim(), '2');
    // The address with markup is text.
    assert.equal(await page.locator('#sec-table img').count(), 0);
    assert.ok((await page.textContent('#sec-table')).includes('<img src=x onerror=alert(1)>'));
    await page.click('#sec-chips [data-layer="Fail2ban"]');
    assert.equal(await rows().count(), 1);
    assert.match(await rows().first().textContent(), /198\.51\.100\.7.*shop\.test/);
    await page.click('#sec-chips [data-layer="*"]');
    await page.selectOption('#sec-host', 'blog.test');
    assert.equal(await rows().count(), 1);
    assert.equal((await page.textContent('[data-k="bl-hits"]')).trim(), '1');
    await page.selectOption('#sec-host', '');
    assert.equal(await rows().count(), 1);
    assert.ok((await rows().first().textContent()).includes('ohne Zuordnung'));
    await page.click('#sec-chips [data-layer="CrowdSec"]');
    assert.equal((await page.textContent('#sec-empty')).trim(), 'Alles ist einem Host zugeordnet.');
    await page.selectOption('#sec-host', '*');
    await page.click('#sec-chips [data-layer="*"]');
    await page.screenshot({ path: join(ARTIFACTS, 'security.png'), fullPage: true });
  });

  await t.test('the CrowdSec page: switch, form and the setup card', async () => {
    await page.goto(server.url + '/security/crowdsec');
    await page.waitForSelector('#cs-wizard-choices');
    assert.equal(await page.isDisabled('#cs-setup-start'), false);
    await page.check('input[name="cs_mode"][value="account"]');
    assert.equal(await page.isDisabled('#cs-setup-start'), true);
    await page.fill('#cs-token', 'bad token/x');
    assert.equal(await page.isDisabled('#cs-setup-start'), false);
    await page.click('#cs-setup-start');
    await page.locator('#cs-setup-error', { hasText: 'Account-Modus benötigt ein gültiges Enrollment-Token' }).waitFor();
    // Switching on without a key springs back with the refusal.
    await page.click('.hp-layer-switch .hp-switch');
    await page.locator('.zt-err', { hasText: 'CrowdSec aktivieren benötigt einen Bouncer-API-Key' }).first().waitFor();
    await page.waitForFunction(() => document.querySelector('.hp-layer-switch .hp-switch').getAttribute('aria-checked') === 'false');
    assert.ok(await page.isVisible('#crowdsec-manual'));
    await page.screenshot({ path: join(ARTIFACTS, 'crowdsec-setup.png'), fullPage: true });
  });

  assert.deepEqual(problems, []);
});
