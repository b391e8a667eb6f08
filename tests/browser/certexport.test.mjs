// Browser test of the certificate-export settings page: the switch, creating, refusing, editing
// and deleting a grant, and free text (grant names, export errors) shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFileSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, noteToastsOn, toastShown, useSuite } from './harness.mjs';

const EVIL = '<img src=x onerror=alert(1)>';

const suite = useSuite({ mode: 'ready', prefix: 'certexport-browser-' });
const { problems } = suite; // CSP violations, script errors and alerts

function sshKey() {
  const path = join(suite.server.dir, 'client-key');
  rmSync(path, { force: true });
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'web1@example', '-f', path]);
  return readFileSync(path + '.pub', 'utf8').trim();
}

test('grants on /settings/certexport', async (t) => {
  const page = await suite.signIn();
  await noteToastsOn(page);
  const base = suite.url;

  // The switch shows the stored state once its own read is back; a click before could be
  // overwritten by that answer.
  const stateRead = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/certexport/enabled');
  await page.goto(base + '/settings/certexport');
  await stateRead;
  await page.locator('#ce-grants-empty').waitFor();
  const keysFile = join(suite.server.dir, 'certexport/authorized_keys');

  await t.test('the switch turns the export on', async () => {
    await page.click('#ce-switch');
    await page.locator('#ce-switch.is-on').waitFor();
    assert.equal(await page.getAttribute('#ce-switch', 'aria-pressed'), 'true');
    await toastShown(page, '', 'Zertifikat-Export aktiviert.');
  });

  await t.test('a refused ID shows the message in the form, then the grant is created', async () => {
    await page.click('#ce-new');
    assert.equal(await page.isChecked('#ce-form input[name="enabled"]'), true);
    await page.fill('#ce-form input[name="id"]', 'a;id');
    await page.fill('#ce-form input[name="name"]', EVIL);
    await page.fill('#ce-form input[name="cert_name"]', 'site.example');
    await page.fill('#ce-form textarea[name="public_key"]', '  from="127.0.0.1" ' + sshKey() + '\n');
    await page.click('#ce-save');
    await page.locator('#ce-form-error', { hasText: 'invalid grant id "a;id"' }).waitFor();
    assert.doesNotMatch(readFileSync(keysFile, 'utf8'), /a;id/);

    await page.fill('#ce-form input[name="id"]', 'web1');
    await page.click('#ce-save');
    const row = page.locator('#ce-grants tr[data-grant="web1"]');
    await row.waitFor();
    assert.equal(await row.locator('td').nth(1).textContent(), EVIL);
    assert.equal(await page.locator('#ce-grants img').count(), 0);
    assert.equal(await row.locator('td').nth(4).textContent(), '–');
    assert.match(readFileSync(keysFile, 'utf8'),
      /restrict,from="127\.0\.0\.1",command="\/usr\/local\/bin\/dodi-ve cert-export --grant-id=web1" ssh-ed25519 /);
    await page.screenshot({ path: join(ARTIFACTS, 'certexport-created.png'), fullPage: true });
  });

  await t.test('editing keeps the ID and changes the certificate', async () => {
    const row = page.locator('#ce-grants tr[data-grant="web1"]');
    await row.locator('[data-action="edit"]').click();
    assert.notEqual(await page.getAttribute('#ce-form input[name="id"]', 'readonly'), null);
    assert.equal(await page.inputValue('#ce-form input[name="name"]'), EVIL);
    await page.fill('#ce-form input[name="cert_name"]', 'mail.example');
    await page.click('#ce-save');
    await row.locator('td', { hasText: 'mail.example' }).waitFor();
    await page.locator('#ce-form').waitFor({ state: 'hidden' });
  });

  await t.test('export errors in the log show as text', async () => {
    const line = JSON.stringify({ time: '2026-04-01T08:00:00Z', grant_id: 'web1', client_ip: '127.0.0.1', ok: false, err: EVIL });
    appendFileSync(join(suite.server.dir, 'cert-export.log'), line + '\n');
    await page.getByRole('button', { name: 'Neu laden' }).click();
    const cell = page.locator('#ce-audit td', { hasText: 'onerror' });
    await cell.waitFor();
    assert.equal(await cell.textContent(), EVIL);
    assert.equal(await page.locator('#ce-audit img').count(), 0);
    await page.screenshot({ path: join(ARTIFACTS, 'certexport-audit.png'), fullPage: true });
  });

  await t.test('deleting asks, removes the row and the key', async () => {
    await page.locator('#ce-grants tr[data-grant="web1"] [data-action="delete"]').click();
    await page.locator('#ce-grants tr[data-grant="web1"]').waitFor({ state: 'detached' });
    await page.locator('#ce-grants-empty').waitFor();
    assert.doesNotMatch(readFileSync(keysFile, 'utf8'), /grant-id=web1/);
  });

  await t.test('documentation dialog', async () => {
    await page.click('#ce-doc-open');
    await page.locator('#ce-doc', { hasText: 'X-CSRF-Token' }).waitFor();
    await page.screenshot({ path: join(ARTIFACTS, 'certexport-doc.png') });
  });

  assert.deepEqual(problems, []);
  await page.context().close();
});
