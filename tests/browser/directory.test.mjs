// Browser test of the directory section of /personen/einstellungen against a real slapd: the
// setup-script link, the manual form with "Vom Server holen" and "Speichern und prüfen", and a
// directory user with markup in the name shown as text in the exclusion picker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ARTIFACTS, noteToastsHere, toastShown, useSuite } from './harness.mjs';

const EVIL = '<img src=x onerror=alert(1)>';
const HERE = dirname(fileURLToPath(import.meta.url));
const SUFFIX = 'dc=example,dc=org';
const ROOT = ['-D', 'cn=admin,' + SUFFIX, '-w', 'root-secret'];

let slapd, ldapDir, ldapPort, ldapsPort;

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

function ldapadd(ldif) {
  execFileSync('ldapadd', ['-x', '-H', `ldap://127.0.0.1:${ldapPort}`, ...ROOT], { input: ldif });
}

// RFC 4514 escaping of a value inside a DN.
const dnValue = (v) => v.replace(/[,+"\\<>;=#]/g, (c) => '\\' + c);

function user(n, cn, mail) {
  const guid = Buffer.alloc(16, n).toString('base64');
  return `dn: cn=${dnValue(cn)},ou=People,${SUFFIX}\nobjectClass: user\ncn: ${cn}\nsn: x\ndisplayName: ${cn}\n` +
    `objectCategory: person\nobjectGUID:: ${guid}\nsAMAccountName: u${n}\nuserAccountControl: 512\nmail: ${mail}\n\n`;
}

// A real slapd with LDAPS on loopback, holding two directory users in the access group.
async function startSlapd() {
  ldapDir = mkdtempSync(join(tmpdir(), 'directory-browser-ldap-'));
  execFileSync('/usr/bin/python3', [join(HERE, '../directory/slapd_prepare.py'), ldapDir]);
  ldapPort = await freePort();
  ldapsPort = await freePort();
  slapd = spawn('/usr/sbin/slapd', ['-h', `ldap://127.0.0.1:${ldapPort}/ ldaps://127.0.0.1:${ldapsPort}/`,
    '-F', join(ldapDir, 'config'), '-d', '0'], { stdio: 'ignore' });
  for (let i = 0; i < 300; i++) {
    try {
      execFileSync('ldapsearch', ['-x', '-H', `ldap://127.0.0.1:${ldapPort}`, '-s', 'base', '-b', '', '(objectClass=*)'], { stdio: 'ignore' });
      break;
    } catch (e) { await new Promise((r) => setTimeout(r, 100)); }
  }
  ldapadd(readFileSync(join(ldapDir, 'base.ldif')));
  ldapadd(user(1, 'Erika Muster', 'erika@example.org') + user(2, EVIL, 'evil@example.org'));
  execFileSync('ldapmodify', ['-x', '-H', `ldap://127.0.0.1:${ldapPort}`, ...ROOT], {
    input: `dn: cn=ZERV-Zugang,ou=Groups,${SUFFIX}\nchangetype: modify\nadd: member\n` +
      `member: cn=Erika Muster,ou=People,${SUFFIX}\nmember: cn=${dnValue(EVIL)},ou=People,${SUFFIX}\n`,
  });
}

function stopSlapd() {
  if (slapd) slapd.kill('SIGTERM');
  if (ldapDir) rmSync(ldapDir, { recursive: true, force: true });
}

const suite = useSuite({ mode: 'ready', prefix: 'directory-browser-', setUp: startSlapd, tearDown: stopSlapd });
const { problems } = suite;

test('directory section of /personen/einstellungen', async (t) => {
  const page = await suite.signIn({ viewport: { width: 1280, height: 1000 } });
  const base = suite.url;
  await page.goto(base + '/personen/einstellungen');
  await page.locator('#dir-setup').waitFor();
  // The page embeds a sandboxed frame: its toasts are noted from here on, in the page alone.
  await noteToastsHere(page);

  await t.test('the script link is made for the domain controller', async () => {
    await page.fill('#dir-dc-host', 'dc01.example.org');
    await page.click('#dir-script-make');
    const link = page.locator('#dir-script-link');
    await link.waitFor();
    const href = await link.getAttribute('href');
    assert.match(href, /^\/api\/ldap\/setup\.ps1\?token=[A-Za-z0-9_-]{43}$/);
    const res = await page.request.get(base + href);
    assert.equal(res.status(), 200);
    const body = await res.body();
    assert.deepEqual([...body.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    assert.match(body.toString('utf8'), /\$DirectoryHost = 'dc01\.example\.org'/);
    await page.screenshot({ path: join(ARTIFACTS, 'directory-script.png'), fullPage: true });
  });

  await t.test('the manual form fetches the pin and saves with a test', async () => {
    await page.click('#dir-manual-open');
    const form = page.locator('#dir-manual');
    await form.locator('input[name="host"]').fill('127.0.0.1');
    await form.locator('input[name="port"]').fill(String(ldapsPort));
    await form.locator('input[name="base_dn"]').fill(SUFFIX);
    await form.locator('input[name="bind_dn"]').fill('cn=svc-dodive-ldap,ou=Service,' + SUFFIX);
    await form.locator('input[name="bind_password"]').fill('svc-Pass-2026!');
    await page.click('#dir-fetch-pin');
    await page.locator('#dir-fetched').waitFor();
    const pin = await form.locator('input[name="pin_sha256"]').inputValue();
    const want = execFileSync('openssl', ['x509', '-in', join(ldapDir, 'cert.pem'), '-noout', '-fingerprint', '-sha256'])
      .toString().split('=')[1].replace(/:/g, '').trim().toLowerCase();
    assert.equal(pin, want);
    await form.locator('input[name="group_dn"]').fill('cn=ZERV-Zugang,ou=Groups,' + SUFFIX);
    await page.click('#dir-manual-save');
    await toastShown(page, '', '2 Benutzer gefunden.');
    await page.locator('#dir-connected').waitFor();
    assert.equal(await page.textContent('#dir-pin'), want);
    await page.screenshot({ path: join(ARTIFACTS, 'directory-connected.png'), fullPage: true });
  });

  await t.test('directory names are shown as text in the picker', async () => {
    await page.click('#dir-cand-load');
    const names = page.locator('#dir-cand-list .dir-cand-name');
    await names.nth(1).waitFor();
    const texts = await names.allTextContents();
    assert.ok(texts.includes(EVIL), texts.join(' | '));
    assert.equal(await page.locator('#dir-candidates img').count(), 0);
    await page.screenshot({ path: join(ARTIFACTS, 'directory-picker.png'), fullPage: true });
  });

  await t.test('no CSP violation or script error', () => {
    assert.deepEqual(problems, []);
  });
  await page.context().close();
});
