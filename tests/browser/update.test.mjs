// Browser test of the update page: without a release key the page says so and explains the
// refused download; the manual dialog walks check, download and activation
// with the stand-in update tool, the service restarts on a new commit and the page reloads on
// it; a page opened while "activating" resumes the watch; the automatic-update switch and the
// window chips save; a release name with markup shows as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { ARTIFACTS, startServer, useSuite } from './harness.mjs';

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

function signedIn(username, password) {
  return suite.signIn({ username, password, startPage: false });
}

test('the update page: settings, the manual update and the restart watch', async (t) => {
  const page = await signedIn('admin', 'admin-pass-1');

  await t.test('without a release key the page says so, and a refused download is explained', async () => {
    await page.goto(base() + '/update');
    assert.equal((await page.textContent('#release-key-badge')).trim(), 'kein Release-Schlüssel');
    assert.match(await page.textContent('#release-key-missing'), /Kein Release-Schlüssel installiert.*\/etc\/dodi-ve\/release-key\.pem/s);
    assert.doesNotMatch(await page.textContent('#install-card'), /signiert/);
    await page.click('#manual-open-on');
    await page.waitForSelector('#dlg-nokey:not([hidden])');
    assert.equal(await page.isDisabled('#dlg-download'), true);
    await page.click('#dlg-close');
    // A download that the tool refused for the missing key (another tab, or the page left
    // open while it ran): the page resumes the step and explains the tool's protocol.
    writeFileSync(join(dataDir(), 'update-state.json'), '{"phase":"building","version":"","commit":""}');
    writeFileSync(join(dataDir(), 'last-update.log'), '[update] Angefordert\n');
    await page.reload();
    await page.waitForSelector('#update-dialog[open]');
    writeFileSync(join(dataDir(), 'last-update.log'), '[update] Angefordert\n[update] 10:00:00 FEHLER: ' +
      'Kein Release-Schlüssel installiert: ohne /etc/dodi-ve/release-key.pem lässt sich keine Signatur prüfen. ' +
      'Es wird nichts heruntergeladen, bis der öffentliche Schlüssel des Herausgebers dort liegt (root, 0644).\n');
    writeFileSync(join(dataDir(), 'update-state.json'), '{"phase":"build_failed","version":"","commit":""}');
    await page.waitForSelector('#dlg-fail:not([hidden])');
    const cause = await page.textContent('#fail-cause');
    assert.match(cause, /kein Release-Schlüssel installiert/);
    assert.match(cause, /\/etc\/dodi-ve\/release-key\.pem/);
    assert.doesNotMatch(cause, /Prüfsumme/);
    await page.screenshot({ path: join(ARTIFACTS, 'update-no-key.png') });
    writeFileSync(join(dataDir(), 'update-state.json'), '{"phase":"idle"}');
    // The key in place: the rest of the page works as on an installed appliance.
    mkdirSync(join(suite.server.dir, 'etc/dodi-ve'), { recursive: true });
    writeFileSync(join(suite.server.dir, 'etc/dodi-ve/release-key.pem'), 'test key\n');
  });

  await t.test('the switch and the window chips save at once', async () => {
    await page.goto(base() + '/update');
    assert.equal((await page.textContent('#build-commit')).trim(), 'aaaaaaaa11111111');
    await page.waitForSelector('#auto-on-part:not([hidden])');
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
      whileStopped: () => writeFileSync(join(dataDir(), 'update-state.json'),
        '{"phase":"done","version":"v2","commit":"bbbbbbbb"}'),
    });
    await page.locator('#dlg-phase', { hasText: 'Update aktiv (bbbbbbbb)' }).waitFor({ timeout: 60000 });
    await page.screenshot({ path: join(ARTIFACTS, 'update-done.png') });
    await page.waitForFunction(() => document.getElementById('build-commit')
      && document.getElementById('build-commit').textContent.trim() === 'bbbbbbbb22222222', null, { timeout: 60000 });
  });

  await t.test('a page opened while activating resumes the watch', async () => {
    writeFileSync(join(dataDir(), 'update-state.json'), '{"phase":"activating","version":"","commit":""}');
    const p2 = await signedIn('admin', 'admin-pass-1');
    await p2.goto(base() + '/update');
    await p2.waitForSelector('#update-dialog[open]');
    // The release is the running build here, so the watch keeps counting.
    await p2.locator('#dlg-phase', { hasText: 'Dienst startet neu … (' }).waitFor();
    assert.equal(await p2.isDisabled('#dlg-close'), true);
    await p2.screenshot({ path: join(ARTIFACTS, 'update-activating.png') });
    writeFileSync(join(dataDir(), 'update-state.json'), '{"phase":"idle"}');
  });

  await t.test('a viewer sees the page but changes nothing', async () => {
    const v = await signedIn('vera', 'viewer-pass-1');
    await v.goto(base() + '/update');
    const r = await v.request.post(base() + '/api/update/run', { headers: { 'X-CSRF-Token': await v.getAttribute('meta[name="csrf-token"]', 'content') } });
    assert.equal(r.status(), 403);
  });

  assert.deepEqual(problems, []);
});
