// The whole interface in Chromium against the real binary beside a real HAProxy: the first-run
// wizard on a fresh database, one hostile text stored in every free-text field through the
// application's own forms and APIs, then every page of the navigation and every page reachable
// from it, as administrator and as viewer, with no console error, failed request, CSP
// violation, dialog or element that the hostile text created; then servers taken out of service
// from the proxy details and HAProxy stopped, as the list, the health page, the dashboard and the
// monitoring page show them. Screenshots of every page go to test-artifacts/pages/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { ARTIFACTS, CEILING, signInOn, startAppliance, useSuite } from './harness.mjs';

const SHOTS = join(ARTIFACTS, 'pages');
mkdirSync(SHOTS, { recursive: true });

// Breaks out of an attribute, creates an element, closes a script element and carries a line
// separator that ends a JavaScript line in older parsers.
const HOSTILE = 'Böse"><img src=x onerror=alert(1)></script><script>alert(2)</script>\u2028Ende';
const ADMIN_PW = 'admin-pass-1';
const NEW_ADMIN_PW = 'new-admin-pass-2';
const VIEWER_PW = 'viewer-pass-1';

// The sidebar as the navigation defines it: section labels and entries, in order.
const NAV_ADMIN = [
  'Overview', 'Dashboard', 'Proxy', 'Proxy Hosts', 'Certificates', 'Personen', 'Observability',
  'Monitoring', 'Network Tools', 'System', 'Benutzer & Audit', 'Sicherheit', 'Einstellungen',
];
const NAV_VIEWER = NAV_ADMIN.slice(0, NAV_ADMIN.indexOf('System'));

// Every page of the navigation table; `admin`: the administrators' pages (viewers get 403).
const NAV_PAGES = [
  ['/', false], ['/proxies', false], ['/certificates', false], ['/personen', false],
  ['/personen/einstellungen', false], ['/monitoring', false], ['/monitoring/personen', false],
  ['/monitoring/devices', false], ['/monitoring/zustand', false], ['/tools', false], ['/profile', false],
  ['/users', true], ['/audit', true], ['/security', false], ['/iplists', true], ['/bans', true], ['/geo', true],
  ['/blocklists', true], ['/security/crowdsec', false], ['/settings', true], ['/settings/performance', true],
  ['/settings/alerts', true], ['/settings/design', true], ['/update', false], ['/settings/certexport', true],
  ['/settings/network', true], ['/settings/anleitungen', true], ['/settings/debug', true],
];
// The pages without a session.
const PUBLIC_PAGES = ['/login', '/anleitungen', '/anleitung/boese'];

const suite = useSuite({ start: () => startAppliance({ adminPassword: ADMIN_PW, prefix: 'sweep-browser-' }) });

// A page of its own for each walk; the walks watch their pages themselves.
function newPage() {
  return suite.newPage({ viewport: { width: 1280, height: 860 }, watch: false });
}

function signIn(page, user, password) {
  return signInOn(page, suite.url, { username: user, password, startPage: false });
}

// A call through the page's own fetch, which adds the CSRF token. `form` sends URL-encoded
// fields, else JSON. Redirects are followed; the final address and status come back.
function call(page, method, path, body, { form = false } = {}) {
  return page.evaluate(async ([m, p, b, f]) => {
    const init = { method: m };
    if (b !== null) {
      init.headers = { 'Content-Type': f ? 'application/x-www-form-urlencoded' : 'application/json' };
      init.body = f ? new URLSearchParams(b).toString() : JSON.stringify(b);
    }
    const r = await fetch(p, init);
    return { status: r.status, url: r.url, text: await r.text() };
  }, [method, path, body === undefined ? null : body, form]);
}

function stored(what, r) {
  assert.ok(r.status < 400 && !/[?&]error=/.test(r.url), `${what}: ${r.status} ${r.url} ${r.text.slice(0, 300)}`);
  return r;
}

// Pages that show a refusal of the hostile text (host names are checked, not stored): the
// sweep opens them too.
const REFUSALS = [];
function refused(what, r) {
  assert.ok(r.status < 500, `${what}: ${r.status} ${r.text.slice(0, 300)}`);
  assert.ok(r.status >= 400 || /[?&]error=/.test(r.url), `${what} was accepted: ${r.status} ${r.url}`);
  const u = new URL(r.url);
  if (r.status < 400) REFUSALS.push(u.pathname + u.search);
  return r;
}

function sshKey() {
  const path = join(suite.server.dir, 'grant-key');
  rmSync(path, { force: true });
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'sweep@example', '-f', path]);
  return readFileSync(path + '.pub', 'utf8').trim();
}

// One list of free-text fields: how the hostile text gets in, and a page that shows it.
const FIELDS = [
  {
    field: 'user name',
    page: '/users',
    store: async (p) => stored('user', await call(p, 'POST', '/users', { username: HOSTILE, password: VIEWER_PW, role: 'viewer' }, { form: true })),
  },
  {
    field: 'proxy host name and description',
    page: '/proxies',
    store: async (p) => {
      await p.goto(suite.url + '/proxies/new');
      await p.fill('input[name="name"]', HOSTILE);
      await p.fill('#proxy-hostnames', 'shop.example.org');
      await p.fill('textarea[name="description"]', HOSTILE);
      await p.fill('input[name="listen_port"]', '8088');
      // A plain HTTP host: a new host starts as HTTPS; without TLS the redirect is off.
      await p.uncheck('#proxy-tls');
      assert.equal(await p.isChecked('input[name="force_https"]'), false);
      const row = p.locator('#proxy-rows [data-row]').first();
      await row.locator('input[name="backend_name[]"]').fill('app1');
      await row.locator('input[name="backend_address[]"]').fill('127.0.0.1');
      await row.locator('input[name="backend_port[]"]').fill('9');
      // A refused save renders the form again at /proxies: only the redirect says it is stored.
      await Promise.all([p.waitForURL(/\/proxies(\?|$)/), p.click('#proxy-save')]);
      assert.match(p.url(), /\?success=created$/, 'proxy host: ' + p.url());
    },
  },
  {
    field: 'person name and account fields',
    page: '/personen',
    store: async (p) => stored('person', await call(p, 'POST', '/api/persons', { display_name: HOSTILE, mail: 'evil@example.org', upn: HOSTILE, eas_user: HOSTILE, eas_domain: HOSTILE, rollout: false })),
  },
  {
    field: 'device label',
    page: '/personen/1',
    store: async (p) => stored('device', await call(p, 'POST', '/api/devices', { label: HOSTILE, platform: 'windows', days: 90, person_id: 1 })),
  },
  {
    field: 'mail profile name',
    page: '/personen/1',
    store: async (p) => stored('mail profile', await call(p, 'POST', '/api/persons/1/mail-profiles', { name: HOSTILE, mail: 'evil@example.org', eas_user: HOSTILE, eas_domain: HOSTILE, eas_upn: HOSTILE, ews_path: HOSTILE, proxy_host_id: 1 })),
  },
  {
    field: 'guide title and text',
    page: '/settings/anleitungen',
    store: async (p) => stored('guide', await call(p, 'POST', '/api/guides', { slug: 'boese', title: HOSTILE, platform: 'windows', body: HOSTILE, title_en: HOSTILE, body_en: HOSTILE })),
  },
  {
    field: 'ban reason',
    page: '/iplists',
    store: async (p) => stored('ban', await call(p, 'POST', '/bans/add', { ip: '198.51.100.7', reason: HOSTILE, permanent: 'on' }, { form: true })),
  },
  {
    field: 'allowlist note',
    page: '/iplists',
    store: async (p) => stored('allowlist', await call(p, 'POST', '/bans/allowlist/add', { cidr: '192.0.2.0/24', note: HOSTILE }, { form: true })),
  },
  {
    field: 'export grant name',
    page: '/settings/certexport',
    store: async (p) => stored('grant', await call(p, 'POST', '/api/certexport/grants', { id: 'web1', name: HOSTILE, cert_name: 'site.example', public_key: sshKey(), enabled: true })),
  },
  {
    field: 'directory settings',
    page: '/personen/einstellungen',
    store: async (p) => {
      const r = await call(p, 'POST', '/api/ldap/manual', { host: '127.0.0.1', port: 1, tls_mode: 'none', base_dn: HOSTILE, bind_dn: HOSTILE, bind_password: 'x', pin_sha256: 'ab'.repeat(32), group_dn: HOSTILE, domain_netbios: 'CORP', mail_host: 'mail.example.org' });
      assert.ok(r.status < 300, 'directory: ' + r.status + ' ' + r.text.slice(0, 300));
    },
  },
  {
    field: 'certificate host name (refused)',
    page: null,
    store: async (p) => refused('certificate', await call(p, 'POST', '/certificates/self-signed', { domains: HOSTILE }, { form: true })),
  },
  {
    field: 'proxy host names (refused)',
    page: null,
    store: async (p) => {
      await p.goto(suite.url + '/proxies/new');
      await p.fill('input[name="name"]', 'Zweiter');
      await p.fill('#proxy-hostnames', HOSTILE);
      await p.fill('input[name="listen_port"]', '8089');
      const row = p.locator('#proxy-rows [data-row]').first();
      await row.locator('input[name="backend_name[]"]').fill('app1');
      await row.locator('input[name="backend_address[]"]').fill('127.0.0.1');
      await row.locator('input[name="backend_port[]"]').fill('9');
      // The refusal renders the form again with its message.
      await p.click('#proxy-save');
      await p.locator('#proxy-form-error').waitFor();
      assert.equal(await p.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
      const list = await call(p, 'GET', '/proxies');
      assert.ok(!list.text.includes('Zweiter'), 'the hostile host name was accepted');
    },
  },
];

// Pages that are never opened by the sweep: actions and downloads, not pages.
function skipLink(u) {
  return u.pathname === '/logout' || /^\/(api|ws|static|enroll)\//.test(u.pathname) ||
    u.pathname === '/settings/debug/download' || u.pathname.endsWith('.ps1');
}

function shotName(role, u) {
  const slug = (u.pathname + u.search).replace(/^\//, '').replace(/[^A-Za-z0-9]+/g, '-') || 'dashboard';
  return `${role}-${slug}.png`;
}

// The requests of `page` in flight: settled() resolves once none has been for half a second,
// that is once the page's own first fetches have come back (event streams do not count).
function requests(page) {
  const open = new Set();
  let last = Date.now();
  page.on('request', (r) => { if (r.resourceType() !== 'eventsource') open.add(r); });
  const done = (r) => { if (open.delete(r)) last = Date.now(); };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  return {
    async settled() {
      const end = Date.now() + CEILING;
      while (open.size || Date.now() - last < 500) {
        if (Date.now() > end) throw new Error('requests still open: ' + [...open].map((r) => r.url()).join(' '));
        await new Promise((r) => setTimeout(r, 50));
      }
    },
  };
}

// Records every problem of `page` under the page that is being looked at (`state.current`).
function watch(page, state) {
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || /Content.Security.Policy/i.test(m.text())) problems.push(`${state.current}: console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`${state.current}: script error: ${e.message}`));
  page.on('dialog', async (d) => {
    problems.push(`${state.current}: dialog: ${d.message()}`);
    await d.dismiss();
  });
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`${state.current}: ${r.status()} from ${r.request().method()} ${r.url()}`);
  });
  page.on('requestfailed', (r) => {
    const err = r.failure()?.errorText || '';
    if (!/ERR_ABORTED/.test(err)) problems.push(`${state.current}: request failed: ${r.url()} ${err}`);
  });
  return problems;
}

// The pages on which the administrator (or, for the public pages, anybody) sees stored text.
const SHOWS_STORED_TEXT = new Set([...FIELDS.filter((f) => f.page).map((f) => f.page), '/anleitungen', '/anleitung/boese']);

// Opens every page of the navigation and every page linked from those, once each; returns the
// problems found per page and the pages that showed the hostile text.
async function sweep(page, role, start) {
  const state = { current: '' };
  const problems = watch(page, state);
  const inFlight = requests(page);
  const showing = new Set();
  const base = new URL(suite.url);
  const queue = [...start];
  const seen = new Set(queue);
  while (queue.length) {
    const path = queue.shift();
    state.current = `${role} ${path}`;
    const current = state.current;
    const res = await page.goto(suite.url + path, { waitUntil: 'load' });
    if (!res || res.status() >= 400) problems.push(`${current}: page answered ${res && res.status()}`);
    await inFlight.settled(); // the page's own first fetches
    if (role !== 'public' && path === start[0]) {
      // The status pill's pop-up loads the service states and pending packages on hover.
      const polled = Promise.all(['/api/services', '/api/system/updates'].map((p) =>
        page.waitForResponse((r) => new URL(r.url()).pathname === p)));
      await page.mouse.move(1, 1);
      await page.hover('#hp-status-pill');
      for (const r of await polled) assert.equal(r.status(), 200, r.url());
      await page.locator('#hp-status-pop:not([hidden])').waitFor();
      // This host has no systemd: no unit can be asked, though HAProxy and dodive both run.
      await page.locator('#hp-pop-services .hp-pop-state').nth(4).waitFor();
      assert.deepEqual(await page.locator('#hp-pop-services .hp-pop-state').allTextContents(),
        Array(5).fill('unbekannt — kein systemd'));
      // The live status socket reaches the running HAProxy.
      await page.waitForFunction(() => document.querySelector('#hp-status-pill .hp-pill-text').textContent === 'HAProxy');
    }
    const url = new URL(page.url());
    if (url.pathname !== new URL(suite.url + path).pathname) problems.push(`${current}: ended on ${url.pathname}`);
    const planted = await page.evaluate(() => document.querySelectorAll('img[src="x"], img[onerror]').length +
      [...document.scripts].filter((sc) => sc.textContent.trim() === 'alert(2)').length);
    if (planted) problems.push(`${current}: ${planted} element(s) made from stored text`);
    // Shown as text, or as the value of a form field. A page where a stored text belongs may
    // render its list after its first fetches: wait for the text there (the checks after the
    // sweep name each text that never came).
    const shownText = () => document.body.innerText + [...document.querySelectorAll('input, textarea')].map((e) => e.value).join(' ');
    if (role !== 'viewer' && SHOWS_STORED_TEXT.has(path)) {
      await page.waitForFunction(() => (document.body.innerText + [...document.querySelectorAll('input, textarea')]
        .map((e) => e.value).join(' ')).includes('onerror=alert(1)'), null, { timeout: CEILING }).catch(() => {});
    }
    const text = await page.evaluate(shownText);
    if (text.includes('onerror=alert(1)')) showing.add(path);
    await page.screenshot({ path: join(SHOTS, shotName(role, url)), fullPage: true });

    const links = await page.$$eval('a[href]', (as) => as.filter((a) => !a.hasAttribute('download')).map((a) => a.href));
    for (const href of links) {
      const u = new URL(href);
      if (u.origin !== base.origin || skipLink(u)) continue;
      const key = u.pathname + u.search;
      if (seen.has(key) || seen.size >= 120 || (role === 'public' && !PUBLIC_PAGES.includes(key))) continue;
      seen.add(key);
      queue.push(key);
    }
  }
  return { problems, showing, pages: [...seen] };
}

// The same pages reached the way a user moves: clicks on the sidebar and tab links, which
// nav.js turns into in-page swaps of the content area (its scripts run again).
async function navSweep(page, role, paths) {
  const state = { current: `${role} /` };
  await page.goto(suite.url + '/');
  const problems = watch(page, state);
  const inFlight = requests(page);
  let swapped = 0;
  await page.evaluate(() => {
    window.__sweepDocument = true;
    document.addEventListener('zerv-navigated', () => { window.__sweepArrived = true; });
  });
  for (const path of paths) {
    const link = page.locator(`aside[data-shell="sidebar"] a[href="${path}"], #hp-subtabs a[href="${path}"]`).first();
    if (!(await link.count()) || new URL(page.url()).pathname === path) continue;
    state.current = `${role} ${path} (in-app)`;
    await page.evaluate(() => { window.__sweepArrived = false; });
    await link.click();
    await page.waitForURL(suite.url + path);
    if (!(await page.evaluate(() => window.__sweepDocument === true))) {
      problems.push(`${state.current}: full page load`);
      continue;
    }
    // The swapped-in page has run its scripts (nav.js says so last), then its first fetches.
    await page.waitForFunction(() => window.__sweepArrived === true);
    await inFlight.settled();
    swapped++;
  }
  return { problems, swapped };
}

async function navLabels(page) {
  return page.$$eval('aside[data-shell="sidebar"] .hp-nav-section, aside[data-shell="sidebar"] .hp-nav-link',
    (els) => els.map((e) => e.lastChild.textContent.trim()));
}

test('the first-run wizard walks all its steps on a fresh database', async () => {
  const page = await newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(m.text()); });
  await signIn(page, 'admin', ADMIN_PW);
  assert.equal(new URL(page.url()).pathname, '/setup');
  await page.evaluate(() => localStorage.removeItem('zerv_setup_step'));
  await page.reload();
  const titles = [];
  for (let step = 1; step <= 10; step++) {
    const title = await page.textContent('#wiz-title');
    titles.push(title);
    await page.screenshot({ path: join(SHOTS, `wizard-step-${step}.png`), fullPage: true });
    if (step === 1) {
      await page.click('#wiz-next');
    } else if (step === 2) {
      const pw = page.locator('.wiz-step[data-step="2"]');
      await pw.locator('input[name="current_password"]').fill(ADMIN_PW);
      await pw.locator('input[name="new_password"]').fill(NEW_ADMIN_PW);
      await pw.locator('input[name="confirm_password"]').fill(NEW_ADMIN_PW);
      // The answer comes back to /setup, where the page already is: its message marks it.
      await pw.locator('button[type="submit"]').click();
      await page.locator('#wiz-msg:not([hidden])').waitFor();
      assert.equal(await page.textContent('#wiz-msg'), 'Gespeichert.');
    } else if (step < 10) {
      if (step === 4) {
        // The reachability test runs against the real HAProxy.
        const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/porttest');
        await page.click('#wiz-porttest');
        assert.equal((await answer).status(), 200);
        await page.locator('#wiz-porttest-out li').first().waitFor();
      } else if (step === 5) {
        const le = page.locator('.wiz-step[data-step="5"] form[action="/certificates/settings"]');
        await le.locator('input[name="le_email"]').fill('ops@example.org');
        await le.locator('button[type="submit"]').click();
        // Saved: the wizard reports it and moves on by itself, as after the password.
        await page.locator('#wiz-msg:not([hidden])').waitFor();
        assert.equal(await page.textContent('#wiz-msg'), 'Gespeichert.');
        continue;
      } else if (step === 8) {
        // Switching Fail2ban on applies the configuration to the running HAProxy. The switch
        // flips at the click; the server's answer frees it again and says so in the message.
        await page.click('#wiz-f2b');
        await page.locator('#wiz-msg:not([hidden])', { hasText: 'Fail2ban aktiviert.' }).waitFor();
        await page.waitForFunction(() => {
          const s = document.getElementById('wiz-f2b');
          return s.getAttribute('aria-checked') === 'true' && !s.disabled;
        });
      }
      await page.click('#wiz-skip');
    }
  }
  // The saved e-mail is the account: it is registered with the first certificate.
  assert.equal(await page.getAttribute('#wiz-sum-le', 'class'), 'is-ok');
  assert.equal(await page.textContent('#wiz-sum-le'), "Let's-Encrypt-Konto (ops@example.org, wird mit dem ersten Zertifikat registriert)");
  assert.deepEqual(titles, ['Willkommen', 'Passwort ändern', 'Zwei-Faktor (optional)', 'Erreichbarkeit testen',
    "Let's Encrypt", 'Admin-Zugang absichern', 'E-Mail-Versand', 'Sicherheits-Layer', 'Personen & Geräte', 'Fertig']);
  await Promise.all([page.waitForURL(/\/\?success=setup_done/), page.click('button:has-text("Einrichtung abschließen")')]);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('hostile text in every free-text field, then every page as administrator and viewer', async (t) => {
  const admin = await newPage();
  await signIn(admin, 'admin', NEW_ADMIN_PW);
  await admin.goto(suite.url + '/');
  stored('viewer', await call(admin, 'POST', '/users', { username: 'vera', password: VIEWER_PW, role: 'viewer' }, { form: true }));
  for (const f of FIELDS) {
    await t.test('stored: ' + f.field, async () => {
      await admin.goto(suite.url + '/');
      await f.store(admin);
    });
  }

  const results = {};
  for (const [role, user, pw, nav] of [['admin', 'admin', NEW_ADMIN_PW, NAV_ADMIN], ['viewer', 'vera', VIEWER_PW, NAV_VIEWER]]) {
    await t.test(`every page as ${role}`, async () => {
      const page = role === 'admin' ? admin : await newPage();
      if (role !== 'admin') await signIn(page, user, pw);
      await page.goto(suite.url + '/');
      assert.deepEqual(await navLabels(page), nav, 'the sidebar labels');
      const start = NAV_PAGES.filter(([, a]) => role === 'admin' || !a).map(([p]) => p);
      if (role === 'admin') start.push(...REFUSALS);
      const r = await sweep(page, role, start);
      results[role] = r;
      console.log(`${role}: ${r.pages.length} pages: ${r.pages.join(' ')}`);
      assert.deepEqual(r.problems, []);
      const n = await navSweep(page, role, start);
      console.log(`${role}: ${n.swapped} pages reached in-app`);
      assert.deepEqual(n.problems, []);
      assert.ok(n.swapped >= (role === 'admin' ? 20 : 10), String(n.swapped));
    });
  }

  await t.test('the public pages without a session', async () => {
    const page = await newPage();
    const r = await sweep(page, 'public', PUBLIC_PAGES);
    results.public = r;
    assert.deepEqual(r.problems, []);
    assert.ok(r.showing.has('/anleitungen') && r.showing.has('/anleitung/boese'), 'the guide title as text: ' + [...r.showing]);
    await page.context().close();
  });

  await t.test('each stored text is shown, as text, where it belongs', () => {
    const shown = results.admin ? results.admin.showing : new Set();
    const missing = FIELDS.filter((f) => f.page && !shown.has(f.page)).map((f) => `${f.field} on ${f.page}`);
    assert.deepEqual(missing, []);
  });
});

test('servers taken out from the details, then HAProxy stopped: what the pages say', async (t) => {
  // Two servers that answer HAProxy's check: a web server on loopback.
  const target = createServer((req, res) => res.end('ok'));
  await new Promise((r) => target.listen(0, '127.0.0.1', r));
  t.after(() => target.close());
  const page = await newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await signIn(page, 'admin', NEW_ADMIN_PW);
  await page.goto(suite.url + '/proxies/new');
  await page.fill('input[name="name"]', 'Wartung');
  await page.fill('#proxy-hostnames', 'wartung.example.org');
  for (const [i, name] of ['app1', 'app2'].entries()) {
    if (i) await page.click('#proxy-add-row');
    const row = page.locator('#proxy-rows [data-row]').nth(i);
    await row.locator('input[name="backend_name[]"]').fill(name);
    await row.locator('input[name="backend_address[]"]').fill('127.0.0.1');
    await row.locator('input[name="backend_port[]"]').fill(String(target.address().port));
  }
  // Saved as HTTPS without any certificate: HAProxy's check refuses it, the red box says so and
  // the hint shows the ways out. Once one of them has changed the form, the box goes.
  await page.click('#proxy-save');
  await page.locator('#proxy-form-error[data-no-cert]').waitFor();
  assert.match(await page.textContent('#proxy-form-error'), /ohne Zertifikat ablehnen/);
  await page.click('#proxy-cert-hint [data-cert-way="plain"]');
  assert.equal(await page.locator('#proxy-form-error').count(), 0);
  assert.equal(await page.isChecked('#proxy-tls'), false);
  await page.fill('input[name="listen_port"]', '8090');
  await Promise.all([page.waitForURL(/\/proxies(\?|$)/), page.click('#proxy-save')]);
  assert.match(page.url(), /\?success=created$/);
  const card = page.locator('.px-card', { hasText: 'wartung.example.org' });
  const count = (k) => page.textContent(`[data-count="${k}"]`);
  // The first host's server (port 9) never answers: switched off, the dashboard's servers are
  // this host's alone.
  await Promise.all([page.waitForURL(/\/proxies(\?|$)/),
    page.locator('.px-card', { hasText: 'shop.example.org' }).locator('.px-toggle button').click()]);
  assert.equal(await page.locator('.px-card', { hasText: 'shop.example.org' }).getAttribute('data-active'), '0');

  // Waits until the drawer marks the switch that `want` names first as the one in force for
  // `server`, with HAProxy's own word beside it ("maint Wartung (MAINT)").
  const waitMarked = (server, want) => page.waitForFunction(([srv, w]) => [...document.querySelectorAll('#proxy-drawer-body .hp-list-row')]
    .some((r) => r.textContent.startsWith(srv + ' ') && r.querySelector('[data-server-state]').textContent === w.split(' ').slice(1).join(' ') &&
      [...r.querySelectorAll('[data-switch][aria-pressed="true"]')].map((b) => b.dataset.switch).join(',') === w.split(' ')[0]), [server, want]);
  const openDrawer = async () => {
    await card.locator('[data-detail]').click();
    await page.locator('#proxy-drawer-body [data-server-state]').first().waitFor();
  };
  const setSwitch = async (server, sw) => {
    const answer = page.waitForResponse((r) => r.url().endsWith('/server-state'));
    await page.locator('#proxy-drawer-body .hp-list-row', { hasText: server + ' →' }).locator(`[data-switch="${sw}"]`).click();
    assert.equal((await (await answer).json()).ok, true);
  };

  await t.test('before any change the drawer marks ready, and the list says healthy', async () => {
    await page.waitForFunction(() => document.querySelector('.px-card[data-backend="be_http_wartung"]').getAttribute('data-state') === 'healthy');
    await openDrawer();
    await waitMarked('app1', 'ready UP');
    await waitMarked('app2', 'ready UP');
    assert.deepEqual(await page.locator('#proxy-drawer-body .hp-list-row').first().locator('[data-switch]').allTextContents(),
      ['Aktiv', 'Drain', 'Wartung']);
  });

  await t.test('maintenance and drain are marked at once, after reopening too, and named in the list', async () => {
    await setSwitch('app1', 'maint');
    await waitMarked('app1', 'maint Wartung (MAINT)');
    await setSwitch('app2', 'drain');
    await waitMarked('app2', 'drain Drain (DRAIN)');
    await page.screenshot({ path: join(SHOTS, 'proxy-drawer-maint-drain.png') });
    await page.click('#proxy-drawer-close');
    await openDrawer();
    await waitMarked('app1', 'maint Wartung (MAINT)');
    await waitMarked('app2', 'drain Drain (DRAIN)');
    await page.click('#proxy-drawer-close');
    // A deliberate maintenance is no outage: named as such, not among the problems.
    assert.equal(await card.getAttribute('data-state'), 'maint');
    assert.equal(await card.locator('[data-state-text]').textContent(), '1 in Wartung · 1 im Drain');
    await page.click('[data-filter="issues"]');
    assert.equal(await card.isVisible(), false);
    assert.equal(await count('issues'), String(await page.locator('.px-card:visible').count()));
    await page.click('[data-filter="all"]');
    await page.screenshot({ path: join(SHOTS, 'proxy-list-maint.png'), fullPage: true });
    // The dashboard agrees: the count is of servers UP, but nothing is painted as an outage.
    await page.goto(suite.url + '/');
    await page.waitForFunction(() => document.getElementById('db-health-note').textContent === 'Server UP · 1 in Wartung · 1 im Drain');
    assert.equal(await page.textContent('#db-health'), '0 / 2');
    assert.deepEqual(await page.evaluate(() => [...document.getElementById('db-health-tile').classList].filter((c) => c.startsWith('is-'))), ['is-maint']);
    const node = page.locator('#db-topo-hosts .db-node', { hasText: 'Wartung' });
    assert.equal(await node.getAttribute('data-state'), 'maint');
    await page.screenshot({ path: join(SHOTS, 'dashboard-maint.png'), fullPage: true });
    // The health page agrees: no finding for it.
    await page.goto(suite.url + '/monitoring/zustand');
    await page.waitForFunction(() => document.getElementById('zu-overall').textContent !== '');
    assert.doesNotMatch(await page.textContent('#zu-findings'), /wartung/i);
    // Back to ready: the drawer and the list say so.
    await page.goto(suite.url + '/proxies');
    await openDrawer();
    await setSwitch('app1', 'ready');
    await waitMarked('app1', 'ready UP');
    await page.waitForFunction(() => /^1 im Drain · 1 aktiv$/.test(document.querySelector('.px-card[data-backend="be_http_wartung"] [data-state-text]').textContent));
    await page.click('#proxy-drawer-close');
  });

  await t.test('the dashboard follows HAProxy: reachable while it runs, not once it stops', async () => {
    await page.goto(suite.url + '/');
    await page.waitForFunction(() => document.querySelector('#hp-status-pill .hp-pill-text').textContent === 'HAProxy');
    assert.equal(await page.textContent('#db-hap'), 'erreichbar');
    assert.match(await page.textContent('#db-hap-info'), / Leerlauf$/);
    await suite.server.stopHAProxy();
    // Dodive's own stream stays open; the samples say HAProxy does not answer.
    await page.waitForFunction(() => document.getElementById('db-hap').textContent === 'nicht erreichbar');
    await page.waitForFunction(() => document.querySelector('#hp-status-pill .hp-pill-text').textContent === 'HAProxy offline');
    assert.equal(await page.getAttribute('#hp-status-pill', 'data-state'), 'down');
    assert.match(await page.getAttribute('#db-hap-tile', 'class'), /is-red/);
    await page.screenshot({ path: join(SHOTS, 'dashboard-haproxy-stopped.png'), fullPage: true });
    // A fresh page says the same from the server's side and keeps saying it.
    await page.reload();
    assert.equal(await page.textContent('#db-hap'), 'nicht erreichbar');
    await page.waitForFunction(() => document.querySelector('#hp-status-pill .hp-pill-text').textContent === 'HAProxy offline');
    assert.equal(await page.textContent('#db-hap'), 'nicht erreichbar');
  });

  await t.test('with HAProxy stopped the health page and the monitoring page say so', async () => {
    // The health report leads with it by the next evaluation (every 30 seconds).
    await page.goto(suite.url + '/monitoring/zustand');
    const finding = page.locator('.zu-finding[data-key="haproxy_down"]');
    await finding.waitFor({ timeout: CEILING });
    assert.equal(await page.textContent('#zu-overall'), 'kritisch');
    assert.equal(await page.locator('.zu-finding').first().getAttribute('data-key'), 'haproxy_down');
    assert.equal(await finding.locator('h2').textContent(), 'HAProxy läuft nicht');
    assert.match(await finding.locator('.zu-summary').textContent(), /^HAProxy hat bei der letzten Messung \(\d\d:\d\d:\d\d\) weder seine Prozessnummer noch seine Version genannt/);
    // This host runs no systemd (the suite's folder has no /run/systemd/system): the advice
    // names what starts HAProxy here.
    assert.match(await finding.textContent(), /Was tun.*scripts\/run\.sh als root aufrufen/s);
    assert.doesNotMatch(await finding.textContent(), /systemctl/);
    assert.equal(await finding.locator('a', { hasText: 'Ansehen' }).getAttribute('href'), '/monitoring');
    await page.screenshot({ path: join(SHOTS, 'zustand-haproxy-stopped.png'), fullPage: true });
    // The monitoring page, rendered now and kept live: no process figures, the layers say it.
    await page.goto(suite.url + '/monitoring');
    assert.equal(await page.isVisible('#mo-info-up'), false);
    assert.equal(await page.textContent('#mo-info-down'), 'HAProxy läuft nicht: bei der letzten Messung hat es weder Prozessnummer noch Version genannt.');
    const first = page.locator('.mo-panel[data-panel="overview"] [data-secsum] li').first();
    await page.waitForFunction(() => document.querySelectorAll('.mo-panel[data-panel="overview"] [data-secsum] li').length > 1);
    assert.equal(await first.textContent(), 'HAProxy läuft nicht – keine dieser Schichten wirkt, bis HAProxy wieder läuft.');
    await page.waitForFunction(() => document.getElementById('mo-time').textContent !== '–');
    assert.equal(await page.isVisible('#mo-info-down'), true);
    assert.doesNotMatch(await page.innerText('#mo-info'), /PID|Threads/);
    await page.screenshot({ path: join(SHOTS, 'monitoring-haproxy-stopped.png'), fullPage: true });
  });
  assert.deepEqual(problems, []);
  await page.context().close();
});
