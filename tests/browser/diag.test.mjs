// Browser test of the diagnostics as an administrator walks them: the debug switch and the
// diagnostics download, every tab of the network tools (streamed lines appended as they come,
// a Server header holding markup shown as text), the Port-Forwarding steps revealed one after
// another, and the layout's status menu on hover. Runs in a private network namespace (see
// CMakeLists.txt): the peers below listen on loopback, nothing leaves the namespace.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createTLSServer } from 'node:tls';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ARTIFACTS, CEILING, noteToastsOn, toastShown, useSuite } from './harness.mjs';

let web;
let tls;
let certDir;
const MARKUP = '<img src=x onerror="alert(1)">nginx';

// The peers the tools reach.
async function startPeers() {
  // An HTTP peer whose answer names its server in markup, behind one redirect.
  web = createServer((req, res) => {
    if (req.url === '/') { res.writeHead(301, { Location: '/final', Server: 'peer' }); res.end(); return; }
    res.writeHead(200, { 'Content-Type': 'text/html', Server: MARKUP, 'X-Frame-Options': 'DENY' });
    res.end('<b>ok</b>');
  });
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  // A TLS peer on 443 with a self-signed certificate that ends in ten days.
  certDir = mkdtempSync(join(tmpdir(), 'diag-tls-'));
  execFileSync('openssl', ['req', '-x509', '-nodes', '-days', '10', '-subj', '/CN=diag.test',
    '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-addext',
    'subjectAltName=DNS:diag.test,IP:127.0.0.1', '-keyout', join(certDir, 'k.pem'),
    '-out', join(certDir, 'c.pem')], { stdio: 'ignore' });
  tls = createTLSServer({ key: readFileSync(join(certDir, 'k.pem')), cert: readFileSync(join(certDir, 'c.pem')) },
    (s) => s.end());
  tls.on('tlsClientError', () => {});
  await new Promise((r) => tls.listen(443, '127.0.0.1', r));
}

function stopPeers() {
  if (web) web.close();
  if (tls) tls.close();
  if (certDir) rmSync(certDir, { recursive: true, force: true });
}

const suite = useSuite({ mode: 'diag', prefix: 'diag-browser-', setUp: startPeers, tearDown: stopPeers });
const { problems } = suite;

function signedIn() {
  return suite.signIn({ context: { acceptDownloads: true } });
}

async function toast(page, kind, re) {
  await toastShown(page, kind, re);
}

function systemctlCalls() {
  const f = join(suite.server.dir, 'systemctl.argv');
  return existsSync(f) ? readFileSync(f, 'utf8').split('\n').filter((l) => l.startsWith('show ')).length : 0;
}

async function tab(page, name) {
  await page.click(`#tool-tabs [data-tab="${name}"]`);
  await page.locator(`[data-pane="${name}"]`).waitFor({ state: 'visible' });
}

test('diagnostics pages', async (t) => {
  const page = await signedIn();
  await noteToastsOn(page);
  const base = suite.url;

  await t.test('debug switch and diagnostics download', async () => {
    await page.goto(base + '/settings/debug');
    assert.equal((await page.textContent('#debug-state')).trim(), 'aus');
    await Promise.all([page.waitForURL(base + '/settings/debug?success=debug_an'), page.click('#debug-switch')]);
    await toast(page, 'ok', /Debug-Modus aktiviert — es wird jetzt ausführlich protokolliert\./);
    assert.equal((await page.textContent('#debug-state')).trim(), 'aktiv');
    assert.ok(await page.isChecked('#debug-switch'));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#debug-download')]);
    assert.match(download.suggestedFilename(), /^dodi-ve-diagnose-\d{8}-\d{6}\.txt$/);
    const file = readFileSync(await download.path(), 'utf8');
    assert.match(file, /^DODI-VE Diagnose-Paket\n/);
    assert.match(file, /debug-mode: true/);
    assert.match(file, /  haproxy +active\n/);
    // The package ends with the log ring, which holds the switch's own line.
    assert.match(file, /===== App-Log \(letzte ~2 MiB\) =====\n[\s\S]*debug mode ENABLED via UI by admin\n/);
    await page.screenshot({ path: join(ARTIFACTS, 'diag-debug.png'), fullPage: true });
    await Promise.all([page.waitForURL(base + '/settings/debug?success=debug_aus'), page.click('#debug-switch')]);
    await toast(page, 'ok', /^Debug-Modus deaktiviert\.$/);
    assert.equal((await page.textContent('#debug-state')).trim(), 'aus');
  });

  await t.test('debug switch in a browser without scripts', async () => {
    // The same session in a browser with scripts off: the page's own "Umschalten" button posts
    // the form, which carries its token in the page (no script adds it here).
    const ctx = await suite.browser.newContext({ javaScriptEnabled: false, locale: 'de-DE',
      storageState: await page.context().storageState() });
    try {
      const plain = await ctx.newPage();
      await plain.goto(base + '/settings/debug');
      assert.equal((await plain.textContent('#debug-state')).trim(), 'aus');
      const toggle = plain.locator('#debug-form button[type="submit"]', { hasText: 'Umschalten' });
      await plain.check('#debug-switch');
      const [answer] = await Promise.all([plain.waitForNavigation(), toggle.click()]);
      assert.equal(answer.status(), 200);
      assert.equal(plain.url(), base + '/settings/debug?success=debug_an');
      assert.equal((await plain.textContent('#debug-state')).trim(), 'aktiv');
      await plain.screenshot({ path: join(ARTIFACTS, 'diag-debug-noscript.png'), fullPage: true });
      await plain.uncheck('#debug-switch');
      await Promise.all([plain.waitForURL(base + '/settings/debug?success=debug_aus'), toggle.click()]);
      assert.equal((await plain.textContent('#debug-state')).trim(), 'aus');
    } finally {
      await ctx.close();
    }
  });

  await t.test('streaming tools append their lines', async () => {
    await page.goto(base + '/tools');
    await page.fill('#ping-form input[name="host"]', '127.0.0.1');
    await page.selectOption('#ping-form select[name="count"]', '4');
    await page.click('#ping-form button[type="submit"]');
    // The first reply shows while ping still runs; the end marker closes the stream.
    await page.waitForFunction(() => {
      const o = document.getElementById('ping-out');
      return /icmp_seq=1 /.test(o.textContent) && o.dataset.done === '';
    });
    await page.waitForFunction(() => document.getElementById('ping-out').dataset.done === '1');
    const ping = await page.textContent('#ping-out');
    assert.match(ping, /^PING 127\.0\.0\.1/);
    assert.match(ping, /4 packets transmitted, 4 received/);
    assert.doesNotMatch(ping, /__DONE__/);

    await tab(page, 'trace');
    await page.fill('#trace-form input[name="host"]', '127.0.0.1');
    await page.click('#trace-form button[type="submit"]');
    await page.waitForFunction(() => document.getElementById('trace-out').dataset.done === '1', null, { timeout: CEILING });
    assert.match(await page.textContent('#trace-out'), /traceroute to 127\.0\.0\.1/);

    // No name server in this namespace: whois cannot reach its server, said as a German error.
    await tab(page, 'whois');
    await page.fill('#whois-form input[name="host"]', 'example.com');
    await page.click('#whois-form button[type="submit"]');
    await page.waitForFunction(() => document.getElementById('whois-out').dataset.done === '1', null, { timeout: CEILING });
    assert.match(await page.textContent('#whois-out .hp-tool-error'), /^Fehler: Whois-Server [a-z.-]+ lässt sich nicht auflösen \(.+\)$/);
    assert.doesNotMatch(await page.textContent('#whois-out'), /getaddrinfo/);
    await page.screenshot({ path: join(ARTIFACTS, 'diag-tools-whois.png') });
  });

  await t.test('JSON tools', async () => {
    await tab(page, 'dns');
    await page.fill('#dns-form input[name="host"]', 'localhost');
    await page.selectOption('#dns-form select[name="type"]', 'A');
    await page.click('#dns-form button[type="submit"]');
    await page.locator('#dns-out .dns-records li').filter({ hasText: /^127\.0\.0\.1$/ }).waitFor();

    await tab(page, 'port');
    await page.fill('#port-form input[name="host"]', '127.0.0.1');
    await page.locator('#port-quick button').filter({ hasText: /^443$/ }).click();
    await page.locator('#port-out').filter({ hasText: /127\.0\.0\.1:443\/tcp: offen/ }).waitFor();
    await page.locator('#port-quick button').filter({ hasText: /^22$/ }).click();
    await page.locator('#port-out').filter({ hasText: /127\.0\.0\.1:22\/tcp: geschlossen/ }).waitFor();
    assert.equal(await page.textContent('#port-out .hp-tool-error'),
      'Verbindung zu 127.0.0.1:22 fehlgeschlagen: Verbindung abgelehnt (kein Dienst auf diesem Port)');
    // The dial guard's refusal is shown as the error.
    await page.fill('#port-form input[name="host"]', '169.254.169.254');
    await page.locator('#port-quick button').filter({ hasText: /^80$/ }).click();
    await page.locator('#port-out .hp-tool-error').filter({ hasText: /blocked: destination 169\.254\.169\.254 is in a forbidden range/ }).waitFor();
    assert.equal(await page.locator('#port-out .hp-kv').count(), 0, 'no connection was tried');
    // A name that does not resolve: the error alone, no "geschlossen" row under it.
    await page.fill('#port-form input[name="host"]', 'demo.beispiel.de');
    await page.locator('#port-quick button').filter({ hasText: /^443$/ }).click();
    await page.locator('#port-out .hp-tool-error').filter({ hasText: /^Verbindung zu demo\.beispiel\.de:443 nicht möglich: demo\.beispiel\.de lässt sich nicht auflösen/ }).waitFor();
    assert.equal(await page.locator('#port-out .hp-kv').count(), 0);
    await page.screenshot({ path: join(ARTIFACTS, 'diag-tools-port-error.png') });

    await tab(page, 'ssl');
    await page.fill('#ssl-form input[name="host"]', '127.0.0.1');
    await page.click('#ssl-form button[type="submit"]');
    const card = page.locator('#ssl-out .hp-cert-card');
    await card.waitFor();
    assert.match(await page.textContent('#ssl-out'), /^127\.0\.0\.1:443: TLS 1\.3 TLS_AES_\S+ \((?:\d{1,3}(?:\.\d{3})*) ms\)/);
    assert.equal(await card.locator('strong').first().textContent(), 'diag.test');
    assert.match(await card.textContent(), /Self-signed/);
    assert.match(await card.textContent(), /SANs: diag\.test, 127\.0\.0\.1/);
    const daysColor = await card.locator('span').filter({ hasText: /^\d+ Tage$/ }).evaluate((e) => e.style.color);
    assert.notEqual(daysColor, '', 'under 30 days left is coloured');
    await page.screenshot({ path: join(ARTIFACTS, 'diag-tools-ssl.png') });
    // A name that does not resolve (no name server in this namespace): one German error line
    // and no empty result row under it.
    await page.fill('#ssl-form input[name="host"]', 'demo.beispiel.de');
    await page.click('#ssl-form button[type="submit"]');
    const sslErr = page.locator('#ssl-out .hp-tool-error');
    await sslErr.waitFor();
    assert.match(await sslErr.textContent(), /^Verbindung zu demo\.beispiel\.de:443 nicht möglich: demo\.beispiel\.de lässt sich nicht auflösen: \S/);
    assert.doesNotMatch(await page.textContent('#ssl-out'), /dial tcp|lookup|failure/i);
    assert.equal(await page.locator('#ssl-out .hp-kv').count(), 0);
    await page.screenshot({ path: join(ARTIFACTS, 'diag-tools-ssl-error.png') });

    await tab(page, 'http');
    await page.fill('#http-form input[name="url"]', `http://127.0.0.1:${web.address().port}/`);
    await page.click('#http-form button[type="submit"]');
    await page.locator('#http-out .http-headers').waitFor();
    const out = await page.textContent('#http-out');
    assert.match(out, /Status: 200 OK/);
    assert.match(out, new RegExp(`Redirect: http://127\\.0\\.0\\.1:${web.address().port}/`));
    assert.ok(out.includes('server: ' + MARKUP), out);
    assert.equal(await page.locator('#http-out img').count(), 0);
    await page.screenshot({ path: join(ARTIFACTS, 'diag-tools-http.png') });
    // The transfer errors in German, the URL named: a name that does not resolve, a closed port.
    for (const [url, want] of [
      ['https://demo.beispiel.de/', /^Abruf von https:\/\/demo\.beispiel\.de\/ nicht möglich: demo\.beispiel\.de lässt sich nicht auflösen \(DNS-Name unbekannt oder kein Namensserver erreichbar\)$/],
      ['http://127.0.0.1:1/', /^Abruf von http:\/\/127\.0\.0\.1:1\/ nicht möglich: Verbindung fehlgeschlagen: Verbindung abgelehnt \(kein Dienst auf diesem Port\)$/]]) {
      await page.fill('#http-form input[name="url"]', url);
      await page.click('#http-form button[type="submit"]');
      const err = page.locator('#http-out .hp-tool-error');
      await err.filter({ hasText: url }).waitFor();
      assert.match(await err.textContent(), want);
      assert.equal(await page.locator('#http-out .hp-kv').count(), 0);
    }
    await page.screenshot({ path: join(ARTIFACTS, 'diag-tools-http-error.png') });
  });

  await t.test('Port-Forwarding steps', async () => {
    await tab(page, 'fwd');
    // Every number of steps the port-80 card shows on its way, as the page changes (a read from
    // here after the first step might come after the later ones on a slow machine).
    await page.evaluate(() => {
      window.__fwdSteps = [];
      new MutationObserver(() => {
        const n = document.querySelectorAll('#fwd-flows .fwd-flow[data-port="80"] li').length;
        if (n && window.__fwdSteps[window.__fwdSteps.length - 1] !== n) window.__fwdSteps.push(n);
      }).observe(document.getElementById('fwd-flows'), { childList: true, subtree: true });
    });
    await page.click('#fwd-start');
    const flow80 = page.locator('#fwd-flows .fwd-flow[data-port="80"] li');
    await page.locator('#fwd-flows .fwd-flow[data-port="443"] p').waitFor();
    // The steps come one after another, not all at once.
    assert.deepEqual(await page.evaluate(() => window.__fwdSteps), [1, 2, 3, 4]);
    assert.equal(await flow80.count(), 4);
    // Only loopback here and no address service: no address, no outside check.
    assert.equal(await flow80.nth(0).textContent(), 'Externe IP ermitteln — ✗ Externe IP nicht ermittelbar');
    assert.match(await flow80.nth(2).textContent(), /^HAProxy hört auf Port 80 — ✗ HAProxy lauscht NICHT auf Port 80$/);
    assert.equal(await page.textContent('#fwd-flows .fwd-flow[data-port="80"] p'), 'Port 80 — Problem erkannt');
    const items = await page.locator('#fwd-items li').allTextContents();
    assert.equal(items.length, 4);
    assert.match(items[0], /^HAProxy Socket: ✗ Socket nicht erreichbar: /);
    assert.match(items[2], /^Port 8888: ✓ Port 8888 frei/);
    await page.screenshot({ path: join(ARTIFACTS, 'diag-portforwarding.png'), fullPage: true });
  });

  await t.test('status menu on hover', async () => {
    // The menu asks again only after three seconds of the page's clock: held still here, so the
    // second hover below comes "at once" however slowly this machine runs.
    await page.clock.setFixedTime(Date.now());
    const before = systemctlCalls();
    await page.hover('#hp-status-pill');
    const pop = page.locator('#hp-status-pop');
    await pop.waitFor({ state: 'visible' });
    const rows = page.locator('#hp-pop-services li');
    await rows.nth(4).waitFor();
    const labels = await page.locator('#hp-pop-services .hp-pop-state').allTextContents();
    assert.deepEqual(labels, ['läuft', 'läuft', 'nicht installiert', 'deaktiviert', 'fehlgeschlagen']);
    assert.equal(await rows.nth(1).getAttribute('title'), 'active (<img src=x onerror=alert(1)>)');
    assert.equal(await rows.nth(3).getAttribute('title'), 'inactive (dead), deaktiviert');
    assert.equal(await pop.locator('img').count(), 0);
    const upd = page.locator('#hp-pop-updates');
    await upd.filter({ hasText: /Sicherheitsupdate/ }).waitFor();
    const lines = await upd.locator('div').allTextContents();
    assert.deepEqual(lines, ['1 Sicherheitsupdate verfügbar', 'openssl → 3.0.13-1', '2 Updates insgesamt',
      'Paketindex nicht lesbar — Angaben unsicher']);
    await page.screenshot({ path: join(ARTIFACTS, 'diag-status-menu.png') });
    // Hovering again at once asks nothing new.
    await page.mouse.move(5, 500);
    await pop.waitFor({ state: 'hidden' });
    await page.hover('#hp-status-pill');
    await pop.waitFor({ state: 'visible' });
    assert.equal(systemctlCalls(), before + 1);
  });

  assert.deepEqual(problems, []);
});
