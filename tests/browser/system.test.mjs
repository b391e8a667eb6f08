// Browser test of the system settings pages as an administrator walks them: the general page
// with the administration domain and the time card, performance, design default (applied in a
// fresh browser before the first paint) and the network page with a pending adapter.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, noteToastsOn, toastShown, useSuite, followLink } from './harness.mjs';

const suite = useSuite({ mode: 'system', prefix: 'system-browser-' });
const { problems } = suite;

// The page's success and error flashes turn into toasts of the shell.
async function toast(page, kind, re) {
  await toastShown(page, kind, re);
}

function calls() {
  const f = join(suite.server.dir, 'netcfg.argv');
  const text = existsSync(f) ? readFileSync(f, 'utf8') : '';
  writeFileSync(f, '');
  return text;
}

test('system settings pages', async (t) => {
  const page = await suite.signIn();
  await noteToastsOn(page);
  const base = suite.url;

  await t.test('general page: administration domain and time card', async () => {
    await page.goto(base + '/settings');
    assert.ok(await page.isVisible('#admin-mode-hint'));
    await page.fill('input[name="admin_hostname"]', 'admin.test');
    await page.check('input[name="admin_cert_mode"][value="self-signed"]');
    await page.fill('textarea[name="admin_allowed_cidrs"]', '10.0.0.0/8\n192.168.0.0/16');
    await Promise.all([page.waitForNavigation(), page.click('#admin-domain-save')]);
    await toast(page, 'ok', /Admin-Domain aktiviert mit selbstsigniertem Zertifikat\./);
    assert.match(await page.textContent('#admin-domain-status'), /Route auf 443 aktiv für\s+admin\.test[\s\S]*Selbstsigniert[\s\S]*gültig bis \d{4}-\d\d-\d\d/);
    assert.match(await page.textContent('#admin-reach'), /https:\/\/admin\.test\//);
    // A bad network is refused and shown above the untouched form.
    await page.fill('textarea[name="admin_allowed_cidrs"]', '10.0.0.0/33');
    await Promise.all([page.waitForNavigation(), page.click('#admin-domain-save')]);
    await toast(page, 'err', /Nicht übernommen\.[\s\S]*Ungueltige IP\/CIDR: ungültige IP\/CIDR "10\.0\.0\.0\/33"/);

    // The clock ticks; both offsets are shown once the first measurement is back.
    const first = await page.textContent('#time-clock');
    await page.waitForFunction((f) => document.getElementById('time-clock').textContent !== f, first);
    await page.waitForFunction(() => /^gemessen über (1 Abfrage|([02-9]|\d\d+) Abfragen)$/.test(document.getElementById('time-browser-n').textContent));
    assert.equal((await page.textContent('#time-ref')).trim(), '+1,50 ms');
    assert.match(await page.textContent('#time-ref-src'), /chrony · 127\.0\.0\.1/);
    // Browser and server share this machine's clock, but the measurement includes the answer's
    // way back, which on a loaded machine can pass a second: the form is what is checked.
    assert.match(await page.textContent('#time-browser'), /^(gleich|[+−]\d+ ms|[+−]\d+,\d+ s)$/);
    assert.equal(await page.textContent('#time-zone'), 'Europe/Berlin');
    await page.screenshot({ path: join(ARTIFACTS, 'system-settings.png'), fullPage: true });

    calls();
    await page.selectOption('#tz-select', 'Europe/Paris');
    await Promise.all([page.waitForNavigation(), page.click('#tz-save')]);
    await toast(page, 'ok', /^Zeitzone\ gesetzt$/);
    assert.equal(calls(), 'timezone Europe/Paris\n');
    // The list offers the default first, the listed zones after it, nothing that fails the pattern.
    const zones = await page.$$eval('#tz-select option', (o) => o.map((x) => x.value));
    assert.deepEqual(zones, ['Europe/Berlin', 'Europe/Paris', 'UTC']);
    // A host on a zone the list does not name shows that zone as the current one, not the
    // default.
    writeFileSync(join(suite.server.dir, 'timezone'), 'Etc/UTC\n');
    await page.goto(base + '/settings');
    assert.equal(await page.inputValue('#tz-select'), 'Etc/UTC');
    assert.equal((await page.textContent('#tz-select option:checked')).trim(), 'Etc/UTC (aktuell eingestellt)');
    assert.equal(await page.textContent('#time-zone'), 'Etc/UTC');
    assert.deepEqual(await page.$$eval('#tz-select option', (o) => o.map((x) => x.value)), ['Europe/Berlin', 'Etc/UTC', 'Europe/Paris', 'UTC']);
    await page.locator('#time-card').screenshot({ path: join(ARTIFACTS, 'system-timezone-host.png') });
    rmSync(join(suite.server.dir, 'timezone'));

    // Disabling asks first, then keeps the name in the form.
    await Promise.all([page.waitForNavigation(), page.click('#admin-domain-disable')]);
    await toast(page, 'ok', /^Admin\-Domain\ deaktiviert$/);
    assert.equal(await page.inputValue('input[name="admin_hostname"]'), 'admin.test');

    // The backup is found from the general page too.
    await page.click('#backup-hint-link');
    await page.waitForURL(base + '/update#backup-card');
    assert.equal(await page.locator('#backup-card').isVisible(), true);
    // The full archive is said to be kept like a key: it opens every secret and can issue
    // device certificates.
    const warning = await page.locator('#backup-full-warning').textContent();
    assert.match(warning, /Wie einen Schlüssel aufbewahren/);
    assert.match(warning, /öffnet jedes gespeicherte Geheimnis/);
    assert.match(warning, /Gerätezertifikate ausstellen/);
    assert.equal(await page.locator('#backup-full-warning').isVisible(), true);
    await page.screenshot({ path: join(ARTIFACTS, 'system-backup-from-settings.png') });
    await page.goto(base + '/settings');
  });

  await t.test('performance page', async () => {
    await page.goto(base + '/settings/performance');
    await page.fill('input[name="perf_nbthread"]', '2');
    await page.fill('input[name="perf_bufsize"]', '4096');
    await page.fill('input[name="perf_hard_stop_after"]', '10');
    await Promise.all([page.waitForNavigation(), page.click('#perf-save')]);
    await toast(page, 'ok', /^Einstellungen\ gespeichert,\ validiert\ und\ live\ übernommen\.$/);
    assert.equal(await page.inputValue('input[name="perf_nbthread"]'), '2');
    assert.equal(await page.inputValue('input[name="perf_maxconn"]'), '');
    await page.fill('input[name="perf_nbthread"]', '65');
    await Promise.all([page.waitForNavigation(), page.click('#perf-save')]);
    await toast(page, 'err', /Ungueltiger Wert fuer nbthread/);
    await page.goto(base + '/settings/performance');
    assert.equal(await page.inputValue('input[name="perf_nbthread"]'), '2');
    await page.screenshot({ path: join(ARTIFACTS, 'system-performance.png'), fullPage: true });
  });

  await t.test('opening Design from the sidebar keeps the look and measures it', async () => {
    // A browser that prefers light, with no look stored and no default: the interface is dark.
    const fresh = await suite.signIn({ context: { colorScheme: 'light' } });
    await followLink(fresh, 'aside[data-shell="sidebar"] a[href="/settings"]');
    await fresh.waitForURL(base + '/settings');
    await followLink(fresh, '#hp-subtabs a[href="/settings/design"]');
    await fresh.waitForURL(base + '/settings/design');
    await fresh.locator('#d-contrast li').first().waitFor();
    assert.equal(await fresh.evaluate(() => document.documentElement.classList.contains('light')), false);
    assert.equal(await fresh.inputValue('#d-theme'), 'dark');
    const rows = await fresh.locator('#d-contrast li').allTextContents();
    const button = rows.find((r) => r.startsWith('Primärknopf: '));
    // Shown the German way: a decimal comma.
    const ratio = parseFloat(/: (\d+,\d+):1/.exec(button)[1].replace(',', '.'));
    assert.ok(ratio > 2, button);
    assert.match(rows.find((r) => r.startsWith('Überschrift: ')), /✓$/);
    await fresh.screenshot({ path: join(ARTIFACTS, 'system-design-opened.png'), fullPage: true });
    // Leaving keeps it dark too, also once the page left for has run its scripts.
    await followLink(fresh, '#hp-subtabs a[href="/settings"]');
    await fresh.waitForURL(base + '/settings');
    assert.equal(await fresh.evaluate(() => document.documentElement.classList.contains('light')), false);
    await fresh.context().close();
  });

  await t.test('design default applies in a fresh browser before the first paint', async () => {
    await page.goto(base + '/settings/design');
    await page.selectOption('#d-theme', 'light');
    await page.click('#d-presets button[data-preset="1"]');
    await page.click('#d-save-default');
    await page.waitForFunction(() => /Als Standard für alle Browser gespeichert\./.test(document.getElementById('design-note').textContent));
    assert.equal(await page.evaluate(() => localStorage.getItem('zerv-theme')), null);
    await page.screenshot({ path: join(ARTIFACTS, 'system-design.png'), fullPage: true });

    const fresh = await suite.signIn();
    await fresh.addInitScript(() => {
      document.addEventListener('DOMContentLoaded', () => {
        window.__firstPaintClass = document.documentElement.className;
        window.__firstBlob = document.documentElement.style.getPropertyValue('--blob-1');
      });
    });
    await fresh.goto(base + '/');
    assert.match(await fresh.evaluate(() => window.__firstPaintClass), /\blight\b/);
    assert.equal(await fresh.evaluate(() => window.__firstBlob), '#0ea5e9');
    await fresh.context().close();

    // Removing the default asks first and answers in the page.
    await page.click('#d-reset-default');
    await page.waitForFunction(() => /Globaler Standard entfernt\./.test(document.getElementById('design-note').textContent));
  });

  await t.test('network page: adapters, resolvers, pending adapter', async () => {
    writeFileSync(join(suite.server.dir, 'pending'), '["eth7"]');
    calls();
    await page.goto(base + '/settings/network');
    const ifaces = await page.$$eval('.hp-iface', (l) => l.map((x) => x.dataset.iface));
    assert.deepEqual(ifaces, ['eth7', 'ens18']);
    assert.ok(await page.isVisible('#net-pending'));
    assert.match(await page.textContent('#net-pending'), /Netzwerk-Änderung bestätigen[\s\S]*eth7/);
    assert.equal(await page.inputValue('textarea[name="dns"]'), '192.0.2.53\n192.0.2.54');
    await page.screenshot({ path: join(ARTIFACTS, 'system-network.png'), fullPage: true });
    await Promise.all([page.waitForNavigation(), page.click('[data-pending-keep="eth7"]')]);
    assert.match(calls(), /iface-confirm eth7/);

    // An apply of the still pending adapter is refused with the tool's rollback text.
    await page.selectOption('[data-iface="eth7"] select[name="mode"]', 'dhcp');
    await Promise.all([page.waitForNavigation(), page.click('[data-iface="eth7"] button[type="submit"]')]);
    await toast(page, 'err', /Fuer eth7 steht noch ein Rollback aus/);
    writeFileSync(join(suite.server.dir, 'pending'), '[]');

    await page.fill('textarea[name="dns"]', '192.0.2.1; 192.0.2.2,  2001:db8::1');
    await Promise.all([page.waitForNavigation(), page.click('#dns-form button.hp-btn-primary')]);
    await toast(page, 'ok', /^DNS\-Resolver\ gespeichert\.$/);
    await page.uncheck('#ipv6-box');
    await page.waitForURL(/success=ipv6_off/);
    await toast(page, 'ok', /^IPv6\ deaktiviert\.$/);
    const c = calls();
    assert.match(c, /^dns 192\.0\.2\.1 192\.0\.2\.2 2001:db8::1$/m);
    assert.match(c, /^ipv6 off$/m);
  });

  assert.deepEqual(problems, []);
});
