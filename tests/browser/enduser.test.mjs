// Browser test of what the people at the devices see and what administrators keep for them:
// the guides page (create, edit in three languages, delete), the public guide pages, the two
// device mails as received by a real SMTP server (aiosmtpd) rendered at 600 and 375 px, and
// the enrollment pages at phone size (normal, bound, gone, Safari hand-over, hand-off QR).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { ARTIFACTS, dbExec, noteToastsOn, startSMTP, toastShown, useSuite } from './harness.mjs';

let smtp;

// The HTML part of a received message with every cid: reference replaced by its inline part
// as a data: URL, read with Python's email package.
function mailHTML(file) {
  const script = `
import base64, email, email.policy, sys
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
html, parts = '', {}
for p in msg.walk():
    if p.get_content_type() == 'text/html':
        html = p.get_content()
    elif p['content-id']:
        parts[p['content-id'].strip('<>')] = 'data:%s;base64,%s' % (p.get_content_type(), base64.b64encode(p.get_payload(decode=True)).decode())
for cid, url in parts.items():
    html = html.replace('cid:' + cid, url)
sys.stdout.write(html)
`;
  const r = spawnSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

const suite = useSuite({
  mode: 'enduser',
  prefix: 'enduser-browser-',
  setUp: async () => { smtp = await startSMTP('enduser-smtp-'); },
  tearDown: async () => { if (smtp) await smtp.stop(); },
});
const { problems } = suite;

// Waits for a toast of `kind` holding `text` that no earlier wait took: two saves may say the
// same.
async function toast(page, kind, text) {
  await toastShown(page, kind, text);
}

// A JSON call from the signed-in page (the shell adds the CSRF token to fetch).
async function api(page, method, path, body) {
  return page.evaluate(async ([m, p, b]) => {
    const r = await fetch(p, { method: m, headers: { 'Content-Type': 'application/json' }, body: b === undefined ? undefined : JSON.stringify(b) });
    return { status: r.status, text: await r.text() };
  }, [method, path, body]);
}

function phone(extra = {}) {
  return suite.newPage({
    viewport: { width: 375, height: 740 },
    context: { deviceScaleFactor: 2, isMobile: true, hasTouch: true, ...extra },
  });
}

test('guides, mails and the enrollment pages', async (t) => {
  const admin = await suite.signIn();
  await noteToastsOn(admin);
  const base = suite.url;

  await t.test('the guides page creates, edits and deletes a guide', async () => {
    await admin.goto(base + '/settings/anleitungen');
    await admin.click('#guide-new');
    await admin.fill('#guide-title', 'Test: Laptop & WLAN');
    await admin.fill('#guide-body', '# Los\n- **Datei** öffnen\n<script>x</script>');
    await admin.click('#guide-tabs >> text=English');
    await admin.fill('#guide-title', 'Laptop guide');
    await admin.fill('#guide-body', '# Go\n1. Open the `file`');
    assert.match(await admin.textContent('#guide-tabs'), /English übersetzt/);
    assert.match(await admin.textContent('#guide-tabs'), /中文 fehlt/);
    await admin.screenshot({ path: join(ARTIFACTS, 'guides-editor.png') });
    await admin.click('#guide-save');
    await toast(admin, 'ok', 'Gespeichert — öffentlich unter /anleitung/test-laptop-wlan');
    const row = admin.locator('#guides-table tr[data-guide="test-laptop-wlan"]');
    await row.waitFor();
    await row.locator('text=Bearbeiten').click();
    await admin.click('#guide-tabs >> text=中文');
    await admin.fill('#guide-title', '笔记本指南');
    await admin.fill('#guide-body', '打开文件');
    await admin.click('#guide-save');
    await toast(admin, 'ok', 'Gespeichert');
    await admin.screenshot({ path: join(ARTIFACTS, 'guides-list.png'), fullPage: true });
  });

  await t.test('the public pages switch language and show the fallback note', async () => {
    const reader = await phone();
    await reader.goto(base + '/anleitung/test-laptop-wlan');
    assert.equal(await reader.textContent('h1'), 'Test: Laptop & WLAN');
    assert.equal(await reader.textContent('.gl-body li strong'), 'Datei');
    assert.match(await reader.textContent('.gl-body'), /<script>x<\/script>/);
    await reader.click('.gl-langs >> text=EN');
    await reader.waitForURL(/lang=en/);
    assert.equal(await reader.textContent('h1'), 'Laptop guide');
    assert.equal(await reader.textContent('.gl-body code'), 'file');
    // Without a language the stored choice comes back.
    await reader.goto(base + '/anleitung/test-laptop-wlan');
    await reader.waitForURL(/lang=en/);
    await reader.click('.gl-langs >> text=中文');
    await reader.waitForURL(/lang=zh/);
    assert.equal(await reader.textContent('h1'), '笔记本指南');
    await reader.screenshot({ path: join(ARTIFACTS, 'guide-public-zh.png'), fullPage: true });
    await reader.goto(base + '/anleitungen?lang=en');
    assert.match(await reader.textContent('#guides'), /Laptop guide/);
    await reader.goto(base + '/anleitung/test-laptop-wlan?lang=de');
    await admin.goto(base + '/settings/anleitungen');
    await admin.locator('#guides-table tr[data-guide="test-laptop-wlan"] >> text=Bearbeiten').click();
    await admin.click('#guide-tabs >> text=English');
    await admin.fill('#guide-body', '');
    await admin.click('#guide-save');
    await toast(admin, 'ok', 'Gespeichert');
    await reader.goto(base + '/anleitung/test-laptop-wlan?lang=en');
    assert.match(await reader.textContent('#guide-fallback'), /not available in English yet/);
    assert.equal(await reader.getAttribute('.gl-body', 'lang'), 'de');
    await reader.screenshot({ path: join(ARTIFACTS, 'guide-public-fallback.png'), fullPage: true });
    await reader.context().close();
  });

  await t.test('deleting the guide', async () => {
    await admin.goto(base + '/settings/anleitungen');
    await admin.locator('#guides-table tr[data-guide="test-laptop-wlan"] >> text=Löschen').click();
    await toast(admin, 'ok', 'Gelöscht.');
    await admin.locator('#guides-table tr[data-guide="test-laptop-wlan"]').waitFor({ state: 'detached' });
    const gone = await admin.request.get(base + '/anleitung/test-laptop-wlan');
    assert.equal(gone.status(), 404);
  });

  let androidLink;
  await t.test('both device mails arrive and render at 600 and 375 px', async () => {
    await admin.goto(base + '/settings/alerts');
    await admin.fill('#smtp-form input[name="host"]', 'localhost');
    await admin.fill('#smtp-form input[name="port"]', String(smtp.port));
    await admin.fill('#smtp-form input[name="from"]', 'dodive@example.test');
    await admin.fill('#smtp-form input[name="to"]', 'ops@example.test');
    await admin.uncheck('#smtp-form input[name="use_starttls"]');
    await admin.click('#smtp-form button[type="submit"]');
    await admin.waitForURL(/success=SMTP-Server/);
    const issued = await api(admin, 'POST', '/api/devices', { label: 'Erika Phone', platform: 'android', person_id: 1 });
    assert.equal(issued.status, 200, issued.text);
    const device = JSON.parse(issued.text);
    androidLink = device.url;
    const sent = await api(admin, 'POST', `/api/devices/${device.id}/mail`, { to: 'Erika <erika@example.test>', lang: 'de' });
    assert.equal(sent.status, 200, sent.text);
    assert.equal(JSON.parse(sent.text).url, androidLink);
    assert.ok(smtp.has(1) && smtp.has(2));
    for (const [n, name] of [[1, 'link'], [2, 'password']]) {
      const html = mailHTML(join(smtp.dir, n + '.eml'));
      assert.ok(!html.includes('cid:'), 'every cid: resolved');
      for (const width of [600, 375]) {
        const page = await suite.newPage({ viewport: { width, height: 900 }, context: { javaScriptEnabled: false } });
        await page.setContent(html, { waitUntil: 'load' });
        const broken = await page.evaluate(() => Array.from(document.images).filter((i) => !i.complete || i.naturalWidth === 0).length);
        assert.equal(broken, 0, `${name} mail at ${width}px: no broken image`);
        const images = await page.evaluate(() => document.images.length);
        assert.equal(images, name === 'link' ? 2 : 1);
        if (width === 375) {
          // The narrow-screen rules fit the fixed 600-px column onto a phone.
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.ok(overflow <= 1, `${name} mail at 375px overflows by ${overflow}px`);
        }
        await page.screenshot({ path: join(ARTIFACTS, `mail-${name}-${width}.png`), fullPage: true });
        await page.context().close();
      }
    }
  });

  await t.test('the enrollment pages at phone size', async () => {
    const path = new URL(androidLink).pathname;
    const computer = await phone({ viewport: { width: 1024, height: 800 }, isMobile: false, hasTouch: false, deviceScaleFactor: 1 });
    await computer.goto(base + path);
    await computer.locator('#enroll-normal').waitFor();
    const handoff = computer.waitForResponse((r) => r.url().endsWith('/handoff'));
    await computer.click('#enroll-handoff-btn');
    const copy = await (await handoff).json();
    await computer.locator('#qr-count', { hasText: /Noch 4:5\d Minuten gültig/ }).waitFor();

    const own = await phone();
    const resp = await own.goto(base + path);
    assert.equal(resp.status(), 403);
    await own.locator('#enroll-bound').waitFor();
    await own.screenshot({ path: join(ARTIFACTS, 'enroll-bound-375.png'), fullPage: true });

    const normal = await phone();
    const other = await api(admin, 'POST', '/api/devices', { label: 'Max Phone', platform: 'android', person_id: 1 });
    const otherPath = new URL(JSON.parse(other.text).url).pathname;
    await normal.goto(base + otherPath);
    await normal.locator('#enroll-normal').waitFor();
    await normal.screenshot({ path: join(ARTIFACTS, 'enroll-normal-375.png'), fullPage: true });
    const file = await normal.context().request.get(base + otherPath + '/download');
    assert.equal(file.status(), 200);
    const later = await phone();
    await later.goto(base + otherPath);
    await later.locator('#enroll-gone').waitFor();
    await later.screenshot({ path: join(ARTIFACTS, 'enroll-gone-375.png'), fullPage: true });

    const ios = await api(admin, 'POST', '/api/devices', { label: 'Erika iPhone', platform: 'ios', person_id: 1 });
    const iosPath = new URL(JSON.parse(ios.text).url).pathname;
    const chrome = await phone({
      userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/120.0 Mobile/15E148 Safari/604.1',
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    await chrome.goto(base + iosPath);
    assert.match(await chrome.textContent('#enroll-safari h1'), /Bitte in Safari öffnen/);
    await chrome.click('#safari-copy');
    await chrome.locator('#safari-copied', { hasText: 'Kopiert — jetzt Safari öffnen und den Link einfügen.' }).waitFor();
    await chrome.screenshot({ path: join(ARTIFACTS, 'enroll-safari-375.png'), fullPage: true });
    const cookies = await chrome.context().cookies();
    assert.ok(!cookies.some((c) => c.name === 'zerv_enroll'), 'the Safari page binds nothing');
    // In Safari the iPhone's page: a profile without a mail account holds only the certificate,
    // so nobody is asked for a mailbox password.
    const safari = await phone({ userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1' });
    await safari.goto(base + iosPath);
    await safari.locator('#enroll-normal').waitFor();
    assert.equal(await safari.textContent('#enroll-apple-note'), 'Das Profil bringt sein Kennwort selbst mit und richtet kein Postfach ein — ein Mail-Kennwort wird nicht gebraucht.');
    assert.doesNotMatch(await safari.textContent('#enroll-normal'), /Postfachs/);
    assert.deepEqual((await safari.locator('#enroll-normal ol li').allTextContents()).slice(-2), ['Mit dem Gerätecode installieren.', 'Fertig.']);
    await safari.screenshot({ path: join(ARTIFACTS, 'enroll-ios-no-mail-375.png'), fullPage: true });
    await safari.context().close();
    await computer.screenshot({ path: join(ARTIFACTS, 'enroll-handoff.png'), fullPage: true });

    // The phone scans the copy and downloads it; once HAProxy has seen the device (written as
    // its log watcher does), the computer's page reports the arrival.
    const scanned = await phone();
    await scanned.goto(copy.url);
    await scanned.locator('#enroll-normal').waitFor();
    assert.equal((await scanned.context().request.get(copy.url + '/download')).status(), 200);
    dbExec(suite.server.dir,
      "UPDATE device_certs SET last_seen = strftime('%Y-%m-%d %H:%M:%f', 'now', '+1 minute') || ' +0000 UTC' WHERE label = 'Erika Phone'");
    await computer.locator('#enroll-used:not([hidden])', { hasText: 'Auf dem Gerät angekommen.' }).waitFor();
    await computer.screenshot({ path: join(ARTIFACTS, 'enroll-arrived.png'), fullPage: true });
    await scanned.context().close();
    for (const p of [computer, own, normal, later, chrome]) await p.context().close();
  });

  await t.test('a viewer is refused the guides administration', async () => {
    const vp = await suite.signIn({ username: 'vera', password: 'viewer-pass-1' });
    assert.equal((await vp.goto(base + '/settings/anleitungen')).status(), 403);
    assert.equal((await vp.request.get(base + '/api/guides')).status(), 403);
    await vp.context().close();
  });

  assert.deepEqual(problems, [], 'no CSP violations, script errors or alerts');
});
