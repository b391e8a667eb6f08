// Browser test of the update page: without the automatic-update units or a release key the
// page says so and explains the refused download; the manual dialog walks check, download and activation
// with the stand-in update tool, the service restarts on a new commit and the page reloads on
// it; a page opened while "activating" resumes the watch; the automatic-update switch and the
// window chips save; a release name with markup shows as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ARTIFACTS, CEILING, startServer, useSuite } from './harness.mjs';

let gitea;
let giteaURL;
// The release the stand-in publishes (Gitea's release object).
let release = { tag_name: 'build-bbbbbbbb', name: 'Zweite Ausgabe', body: 'Neue Version mit Fixes', assets: [{ name: 'dodi-ve-linux-amd64' }] };

// Gitea's latest-release endpoint on loopback.
function startGitea() {
  return new Promise((resolve) => {
    const srv = createServer((req, res) => {
      if (req.url === '/api/v1/repos/dodi/dodi-ve/releases/latest') {
        res.writeHead(200, { 'Content-Type': 'application/json;charset=utf-8' });
        res.end(JSON.stringify(release));
      } else {
        res.writeHead(404, { 'Content-Type': 'application/json;charset=utf-8' });
        res.end('{"message":"not found"}');
      }
    });
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

// The test server's environment for a start on `commit`.
const onCommit = (commit) => ({ UPDATE_SERVER_URL: giteaURL + '/dodi/dodi-ve', PAGES_TEST_COMMIT: commit });

const suite = useSuite({
  setUp: async () => {
    gitea = await startGitea();
    giteaURL = 'http://127.0.0.1:' + gitea.address().port;
  },
  // The test server's folder is kept across the restart below, as is its port.
  start: () => startServer('update', { prefix: 'update-browser-', env: onCommit('aaaaaaaa11111111') }),
  tearDown: () => { if (gitea) gitea.close(); },
});
const { problems } = suite;

const base = () => suite.url;
const dataDir = () => join(suite.server.dir, 'var/lib/dodi-ve');

// The update tool's state as the tool writes it: whole, through a rename. The page asks for it
// while it watches a step, and a half-written file reads as "idle", which ends that watch.
function writeState(json) {
  const path = join(dataDir(), 'update-state.json');
  writeFileSync(path + '.tmp', json);
  renameSync(path + '.tmp', path);
}

function signedIn(username, password) {
  return suite.signIn({ username, password, startPage: false });
}

test('the update page: settings, the manual update and the restart watch', async (t) => {
  const page = await signedIn('admin', 'admin-pass-1');

  await t.test('without the automatic-update units the switch promises nothing', async () => {
    // As on a host without systemd: the tool and the download and activation units are there,
    // the timer and the unit it starts are not.
    await page.goto(base() + '/update');
    await page.waitForSelector('#auto-on-part:not([hidden])');
    assert.equal((await page.textContent('#auto-sub')).trim(), 'Eingeschaltet, aber ohne Wirkung: kein Dienst für automatische Updates installiert.');
    assert.match(await page.textContent('#auto-nounits'), /^Auto-Update-Dienst nicht installiert \(dodi-ve-autoupdate\.timer \/ dodi-ve-autoupdate\.service\)\. /);
    assert.ok(await page.isVisible('#auto-nounits'));
    await page.screenshot({ path: join(ARTIFACTS, 'update-auto-no-units.png'), fullPage: true });
    // Switched off, nothing is promised and nothing is missing.
    const saved = () => page.waitForResponse((r) => new URL(r.url()).pathname === '/api/update/autoconfig');
    await Promise.all([saved(), page.click('#auto-switch')]);
    await page.waitForSelector('#auto-off-part:not([hidden])');
    assert.equal(await page.isVisible('#auto-nounits'), false);
    assert.equal((await page.textContent('#auto-sub')).trim(), 'Ausgeschaltet — du suchst und installierst selbst.');
    await Promise.all([saved(), page.click('#auto-switch')]);
    await page.waitForSelector('#auto-on-part:not([hidden])');
    for (const unit of ['dodi-ve-autoupdate.timer', 'dodi-ve-autoupdate.service'])
      writeFileSync(join(suite.server.dir, 'etc/systemd/system', unit), '[Unit]\n');
  });

  await t.test('the update badge shows a newer release and goes when its status cannot be read', async () => {
    // The poller has checked the release source: a newer release is published.
    const p = await signedIn('admin', 'admin-pass-1');
    const end = Date.now() + CEILING;
    while (!(await (await p.request.get(base() + '/api/update/status')).json()).available) {
      assert.ok(Date.now() < end, 'the update status never said "available"');
      await new Promise((r) => setTimeout(r, 100));
    }
    await p.goto(base() + '/');
    await p.locator('#hp-update-notice:not([hidden])').waitFor();
    assert.equal(await p.getAttribute('#hp-update-notice', 'title'), 'Installiert aaaaaaaa → build-bbbbbbbb  ·  Zweite Ausgabe');
    // The session runs out; back on the tab, the status request fails: no update is promised.
    await p.context().clearCookies();
    await p.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await p.locator('#hp-update-notice').waitFor({ state: 'hidden' });
    await p.context().close();
  });

  await t.test('without a release key the page says so, and a refused download is explained', async () => {
    await page.goto(base() + '/update');
    assert.equal(await page.isVisible('#auto-nounits'), false);
    assert.equal((await page.textContent('#release-key-badge')).trim(), 'kein Release-Schlüssel');
    assert.match(await page.textContent('#release-key-missing'), /Kein Release-Schlüssel installiert.*\/etc\/dodi-ve\/release-key\.pem/s);
    assert.doesNotMatch(await page.textContent('#install-card'), /signiert/);
    // Automatic updates are on, but without the key they can do nothing: the card says so.
    await page.waitForSelector('#auto-on-part:not([hidden])');
    assert.equal((await page.textContent('#auto-sub')).trim(), 'Eingeschaltet, aber ohne Wirkung: ohne Release-Schlüssel wird nichts automatisch eingespielt.');
    assert.match(await page.textContent('#auto-nokey'), /erst wirken, wenn der Release-Schlüssel installiert ist.*\/etc\/dodi-ve\/release-key\.pem/s);
    assert.ok(await page.isVisible('#auto-nokey'));
    await page.screenshot({ path: join(ARTIFACTS, 'update-auto-no-key.png'), fullPage: true });
    await page.click('#manual-open-on');
    await page.waitForSelector('#dlg-nokey:not([hidden])');
    assert.equal(await page.isDisabled('#dlg-download'), true);
    await page.click('#dlg-close');
    // A download that the tool refused for the missing key (another tab, or the page left
    // open while it ran): the page resumes the step and explains the tool's protocol.
    writeState('{"phase":"building","version":"","commit":""}');
    writeFileSync(join(dataDir(), 'last-update.log'), '[update] Angefordert\n');
    await page.reload();
    await page.waitForSelector('#update-dialog[open]');
    writeFileSync(join(dataDir(), 'last-update.log'), '[update] Angefordert\n[update] 10:00:00 FEHLER: ' +
      'Kein Release-Schlüssel installiert: ohne /etc/dodi-ve/release-key.pem lässt sich keine Signatur prüfen. ' +
      'Es wird nichts heruntergeladen, bis der öffentliche Schlüssel des Herausgebers dort liegt (root, 0644).\n');
    writeState('{"phase":"build_failed","version":"","commit":""}');
    await page.waitForSelector('#dlg-fail:not([hidden])');
    const cause = await page.textContent('#fail-cause');
    assert.match(cause, /kein Release-Schlüssel installiert/);
    assert.match(cause, /\/etc\/dodi-ve\/release-key\.pem/);
    assert.doesNotMatch(cause, /Prüfsumme/);
    await page.screenshot({ path: join(ARTIFACTS, 'update-no-key.png') });
    writeState('{"phase":"idle"}');
    // The key in place: the rest of the page works as on an installed appliance.
    mkdirSync(join(suite.server.dir, 'etc/dodi-ve'), { recursive: true });
    writeFileSync(join(suite.server.dir, 'etc/dodi-ve/release-key.pem'), 'test key\n');
  });

  await t.test('the switch and the window chips save at once', async () => {
    await page.goto(base() + '/update');
    assert.equal((await page.textContent('#build-commit')).trim(), 'aaaaaaaa11111111');
    await page.waitForSelector('#auto-on-part:not([hidden])');
    // With the key in place the switch acts, and the warning is gone.
    assert.equal(await page.isVisible('#auto-nokey'), false);
    assert.equal((await page.textContent('#auto-sub')).trim(), 'Prüft, sichert, spielt ein — und rollt bei Fehlern zurück.');
    assert.equal((await page.textContent('#window-hint')).trim(), 'jederzeit — keine Einschränkung');
    // Every choice is stored by its own request; the hint keeps saying "Gespeichert." for a
    // while after one, so the answer to each request marks its save.
    const saved = () => page.waitForResponse((r) => new URL(r.url()).pathname === '/api/update/autoconfig');
    const [first] = await Promise.all([saved(), page.click('#chip-any')]);
    assert.equal(first.status(), 200);
    await page.locator('#window-hint', { hasText: 'Gespeichert.' }).waitFor();
    assert.deepEqual(JSON.parse(readFileSync(join(dataDir(), 'autoupdate.json'), 'utf8')),
      { enabled: true, window_from: '02:00', window_to: '04:00' });
    // "von" is open: pick 22 h, then "bis" 05 h → over midnight.
    await Promise.all([saved(), page.click('#pick-hours .hp-chip[data-v="22"]')]);
    await page.click('#chip-to');
    await Promise.all([saved(), page.click('#pick-hours .hp-chip[data-v="05"]')]);
    await page.locator('#window-hint', { hasText: 'über Mitternacht — Ende am Folgetag' }).waitFor();
    assert.equal(readFileSync(join(dataDir(), 'autoupdate.json'), 'utf8'),
      '{"enabled":true,"window_from":"22:00","window_to":"05:00"}\n');
    await page.screenshot({ path: join(ARTIFACTS, 'update-auto.png'), fullPage: true });
    await page.click('#auto-switch');
    await page.waitForSelector('#auto-off-part:not([hidden])');
    const want = '{"enabled":false,"window_from":"22:00","window_to":"05:00"}\n';
    for (let i = 0; i < 300 && readFileSync(join(dataDir(), 'autoupdate.json'), 'utf8') !== want; i++)
      await new Promise((r) => setTimeout(r, 100));
    assert.equal(readFileSync(join(dataDir(), 'autoupdate.json'), 'utf8'), want);
  });

  await t.test('an unattended run that refused to act says why', async () => {
    // As the update tool writes it when the running service is another user than its
    // configuration names: the run looked at no release and changed nothing.
    const detail = 'dodive läuft als dodi-ve, /etc/dodi-ve/service.json nennt root — nichts geändert '
      + '(Prozess 4242; DODIVE_SERVICE_USER=dodi-ve scripts/install-tools.sh trägt das laufende Konto ein)';
    writeFileSync(join(dataDir(), 'autoupdate-status.json'), JSON.stringify({
      checked_at: '2026-05-04T03:00:00+02:00', result: 'skipped', detail, running: '', available: '',
    }));
    await page.goto(base() + '/update');
    assert.equal((await page.textContent('#auto-result-label')).trim(), 'Version übersprungen');
    assert.ok((await page.textContent('#auto-result')).includes(detail));
    assert.ok(await page.isVisible('#auto-result'));
    // Nothing failed and nothing was rolled back: no note about a version that is not retried.
    assert.equal(await page.isVisible('#auto-failed-note'), false);
  });

  await t.test('a release name with markup stays text', async () => {
    release = { tag_name: '<img src=x onerror=alert(1)>', name: '<img src=x onerror=alert(2)>', body: '' };
    await page.click('#check-btn');
    await page.waitForSelector('#check-ok:not([hidden])');
    assert.match(await page.textContent('#check-ok'), /Neue Version <img src=x onerror=alert\(1\)> verfügbar/);
    assert.equal(await page.locator('#auto-card img').count(), 0);
    release = { tag_name: 'build-bbbbbbbb', name: 'Zweite Ausgabe', body: 'Neue Version mit Fixes', assets: [{ name: 'dodi-ve-linux-amd64' }] };
  });

  await t.test('check, download, activate, restart on the new commit, reload', async () => {
    // The button of the last check still shows: the new release's line marks this one's answer.
    await page.click('#check-btn');
    await page.locator('#check-ok', { hasText: 'Neue Version build-bbbbbbbb verfügbar' }).waitFor();
    await page.waitForSelector('#manual-open-off:not([hidden])');
    await page.click('#manual-open-off');
    await page.waitForSelector('#update-dialog[open]');
    await page.locator('#dlg-latest', { hasText: 'build-bbbbbbbb' }).waitFor();
    await page.waitForSelector('#dlg-download:not([disabled])');
    await page.screenshot({ path: join(ARTIFACTS, 'update-step1.png') });
    await page.click('#dlg-download');
    await page.locator('#dlg-phase', { hasText: 'Heruntergeladen & verifiziert' }).waitFor();
    assert.match(await page.textContent('#dlg-log'), /Signatur gültig/);
    await page.screenshot({ path: join(ARTIFACTS, 'update-built.png') });
    await page.click('#dlg-activate');
    // The tool restarts the service: the test does what systemd would, on a new commit.
    const flag = join(suite.server.dir, 'restart-requested');
    for (let i = 0; i < 300 && !existsSync(flag); i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(existsSync(flag), 'the activation reached the tool');
    await page.locator('#dlg-phase', { hasText: 'Dienst startet neu' }).waitFor();
    await suite.server.restart({
      env: onCommit('bbbbbbbb22222222'),
      whileStopped: () => writeState('{"phase":"done","version":"v2","commit":"bbbbbbbb"}'),
    });
    await page.locator('#dlg-phase', { hasText: 'Update aktiv (bbbbbbbb)' }).waitFor({ timeout: 60000 });
    await page.screenshot({ path: join(ARTIFACTS, 'update-done.png') });
    await page.waitForFunction(() => document.getElementById('build-commit')
      && document.getElementById('build-commit').textContent.trim() === 'bbbbbbbb22222222', null, { timeout: 60000 });
  });

  await t.test('a page opened while activating resumes the watch', async () => {
    writeState('{"phase":"activating","version":"","commit":""}');
    const p2 = await signedIn('admin', 'admin-pass-1');
    await p2.goto(base() + '/update');
    await p2.waitForSelector('#update-dialog[open]');
    // The release is the running build here, so the watch keeps counting.
    await p2.locator('#dlg-phase', { hasText: 'Dienst startet neu … (' }).waitFor();
    assert.equal(await p2.isDisabled('#dlg-close'), true);
    await p2.screenshot({ path: join(ARTIFACTS, 'update-activating.png') });
    writeState('{"phase":"idle"}');
  });

  await t.test('a failed activation is explained from the step that failed', async () => {
    // The update tool's log of a release whose binary did not come up (a copy of a real run,
    // kept in step with the tool by the packaging test). Its restore point line names HAProxy.
    const real = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'fixtures/activate-health-failed.log'), 'utf8');
    const lines = real.trimEnd().split('\n');
    const swapped = lines.findIndex((l) => l.includes('Binary getauscht')) + 1;
    const swapReason = 'Health-Check fehlgeschlagen: dodive beendet sich beim Start (Exit-Status 3)';
    const before = lines.slice(0, swapped);
    const restore = lines.findIndex((l) => l.includes('Erstelle Wiederherstellungspunkt')) + 1;
    const cases = [
      { name: 'health check', log: real,
        title: 'Aktivierung fehlgeschlagen — automatisch zurückgerollt',
        what: /eingespielt, ist aber beim Schritt unten gescheitert\. Das System läuft wieder auf der vorherigen Version\./,
        cause: 'Der Dienst hat sich nach dem Neustart nicht innerhalb der Wartezeit gesund gemeldet.' },
      { name: 'HAProxy check', log: real.replaceAll(swapReason, 'HAProxy Health-Check fehlgeschlagen: HAProxy läuft nicht mehr'),
        title: 'Aktivierung fehlgeschlagen — automatisch zurückgerollt',
        what: /Das System läuft wieder auf der vorherigen Version\./,
        cause: 'Der neue Dienst lief, aber HAProxy war danach nicht mehr in Ordnung (Konfiguration ungültig oder HAProxy gestoppt).' },
      { name: 'restore point', log: lines.slice(0, restore).concat([
        '[update] 10:00:02 FEHLER: Aktivierung abgebrochen: Backup fehlgeschlagen: Datenbank: database is locked']).join('\n') + '\n',
        title: 'Aktivierung abgebrochen — nichts verändert',
        what: /nicht eingespielt\. Der Dienst läuft unverändert auf der bisherigen Version\./,
        cause: 'Der Wiederherstellungspunkt ließ sich nicht anlegen oder prüfen — deshalb wurde gar nicht erst getauscht.' },
      { name: 'failed rollback', log: real.replace(/^.*Rollback abgeschlossen.*$/m,
        '[update] 10:00:03 Rollback: Health-Check der vorherigen Version fehlgeschlagen: keine Antwort'),
        title: 'Aktivierung fehlgeschlagen — Rollback unvollständig',
        what: /nicht jeder Schritt des Rollbacks gelang/,
        cause: 'Der Dienst hat sich nach dem Neustart nicht innerhalb der Wartezeit gesund gemeldet.' },
    ];
    for (const c of cases) {
      // The page watches the restart; then the tool gives up and rolls back.
      writeState('{"phase":"activating","version":"","commit":""}');
      writeFileSync(join(dataDir(), 'last-update.log'), before.join('\n') + '\n');
      await page.goto(base() + '/update');
      await page.locator('#dlg-phase', { hasText: 'Dienst startet neu … (' }).waitFor();
      writeFileSync(join(dataDir(), 'last-update.log'), c.log);
      writeState('{"phase":"activate_failed","version":"","commit":""}');
      await page.waitForSelector('#dlg-fail:not([hidden])');
      assert.equal(await page.textContent('#fail-title'), c.title, c.name);
      assert.match(await page.textContent('#fail-what'), c.what, c.name);
      assert.equal(await page.textContent('#fail-cause'), c.cause, c.name);
      if (c.name === 'health check') await page.screenshot({ path: join(ARTIFACTS, 'update-activate-health-failed.png') });
    }
    writeState('{"phase":"idle"}');
  });

  await t.test('a viewer sees the page but changes nothing', async () => {
    const v = await signedIn('vera', 'viewer-pass-1');
    await v.goto(base() + '/update');
    const r = await v.request.post(base() + '/api/update/run', { headers: { 'X-CSRF-Token': await v.getAttribute('meta[name="csrf-token"]', 'content') } });
    assert.equal(r.status(), 403);
  });

  assert.deepEqual(problems, []);
});
