// The monitoring page: live figures from /ws/monitoring, chart history from the metrics
// endpoint, and the tab in view polled while the page is not paused. Text from HAProxy and
// its log (names, addresses, paths) is only ever set as text, never as markup.
(function () {
  'use strict';
  var page = document.getElementById('monitoring-page');
  if (!page) return;
  var paused = false, tab = 'overview', range = '5m';
  var charts = {}, pollers = {};

  function $(id) { return document.getElementById(id); }
  function text(id, v) { var e = $(id); if (e) e.textContent = v; }
  function cell(tr, v, cls) { var td = document.createElement('td'); td.textContent = v; if (cls) td.className = cls; tr.appendChild(td); return td; }
  var num = window.zervNum;
  function bytes(n) { return num.bytes(n); }
  function getJSON(url) {
    return fetch(url, { credentials: 'same-origin' }).then(function (r) { if (!r.ok) throw new Error(r.status); return r.json(); });
  }
  function fill(tbodyId, rows, empty, cols) {
    var tb = $(tbodyId);
    tb.textContent = '';
    if (!rows.length) { var tr = document.createElement('tr'); var td = cell(tr, empty, 'hp-muted'); td.colSpan = cols; tb.appendChild(tr); return; }
    rows.forEach(function (r) { tb.appendChild(r); });
  }
  function list(id, items, empty) {
    var ul = $(id);
    ul.textContent = '';
    if (!items.length) { var li = document.createElement('li'); li.className = 'hp-muted'; li.textContent = empty; ul.appendChild(li); return; }
    items.forEach(function (t) { var li = document.createElement('li'); li.textContent = t; ul.appendChild(li); });
  }

  // ---- charts ----
  function makeCharts() {
    if (!window.Chart || charts.traffic) return;
    // Axis ticks and tooltips show their figures in German form too.
    var tooltip = { callbacks: { label: function (c) { return c.dataset.label + ': ' + num.fmt(c.parsed.y, 2); } } };
    var yTicks = { callback: function (v) { return num.tick(v); } };
    var opts = { responsive: true, maintainAspectRatio: false, animation: false, plugins: { tooltip: tooltip },
      scales: { x: { ticks: { maxTicksLimit: 8 } }, y: { ticks: yTicks } } };
    charts.traffic = new Chart($('mo-chart-traffic'), { type: 'line', options: opts, data: { labels: [], datasets: [
      { label: 'Verbindungen', data: [], borderColor: '#3b82f6', pointRadius: 0 },
      { label: 'Anfragen/s', data: [], borderColor: '#22c55e', pointRadius: 0 }] } });
    charts.system = new Chart($('mo-chart-system'), { type: 'line', options: Object.assign({}, opts, { scales: { x: opts.scales.x, y: { min: 0, max: 100, ticks: yTicks } } }), data: { labels: [], datasets: [
      { label: 'CPU %', data: [], borderColor: '#f59e0b', pointRadius: 0 },
      { label: 'RAM %', data: [], borderColor: '#a855f7', pointRadius: 0 },
      { label: 'Disk %', data: [], borderColor: '#64748b', pointRadius: 0 }] } });
  }
  function setHistory(points) {
    makeCharts();
    if (!charts.traffic) return;
    charts.traffic.data.labels = points.map(function (p) { return p.t; });
    charts.traffic.data.datasets[0].data = points.map(function (p) { return p.con; });
    charts.traffic.data.datasets[1].data = points.map(function (p) { return p.req_s; });
    charts.system.data.labels = charts.traffic.data.labels.slice();
    charts.system.data.datasets[0].data = points.map(function (p) { return p.cpu; });
    charts.system.data.datasets[1].data = points.map(function (p) { return p.ram; });
    charts.system.data.datasets[2].data = points.map(function (p) { return p.disk; });
    charts.traffic.update(); charts.system.update();
  }
  function pushLive(s) {
    if (range !== '5m' || !charts.traffic) return;
    var max = 300;
    [charts.traffic, charts.system].forEach(function (c) { c.data.labels.push(s.time); if (c.data.labels.length > max) c.data.labels.shift(); });
    var add = function (ds, v) { ds.data.push(v); if (ds.data.length > max) ds.data.shift(); };
    add(charts.traffic.data.datasets[0], s.stats.connections);
    add(charts.traffic.data.datasets[1], s.stats.requests_per_sec);
    add(charts.system.data.datasets[0], s.system.cpu);
    add(charts.system.data.datasets[1], s.system.ram);
    add(charts.system.data.datasets[2], s.system.disk);
    charts.traffic.update(); charts.system.update();
  }
  function loadHistory() { getJSON('/api/monitoring/metrics?range=' + encodeURIComponent(range)).then(setHistory).catch(function () {}); }

  // ---- live snapshot ----
  function onSnapshot(s) {
    if (paused) return;
    text('mo-time', new Date(s.time_iso).toLocaleTimeString('de-DE'));
    text('mo-conn', num.int(s.stats.connections));
    text('mo-rps', num.fmt(s.stats.requests_per_sec, 1));
    text('mo-reqtot', num.int(s.stats.req_total));
    text('mo-cpu', num.pct(s.system.cpu)); text('mo-ram', num.pct(s.system.ram)); text('mo-disk', num.pct(s.system.disk));
    var i = s.info || {};
    // HAProxy answered this sample when it told its process number or version (the server's
    // rule); otherwise the page says that it does not run instead of showing zeros.
    setHAProxyDown(!(i.pid > 0 || i.version));
    if (!hapDown) {
      text('mo-version', i.version); text('mo-uptime', i.uptime); text('mo-pid', i.pid);
      text('mo-threads', num.int(i.nbthread)); text('mo-maxconn', num.int(i.maxconn)); text('mo-idle', num.fmt(i.idle_pct, 1));
    }
    fill('mo-frontends', (s.frontends || []).map(function (f) {
      var tr = document.createElement('tr');
      cell(tr, f.display_name); cell(tr, f.mode); cell(tr, f.status); cell(tr, num.int(f.connections));
      cell(tr, num.fmt(f.requests_per_sec, 1)); cell(tr, num.int(f.sessions_total)); cell(tr, bytes(f.bytes_in)); cell(tr, bytes(f.bytes_out));
      return tr;
    }), 'Keine Frontends (HAProxy nicht erreichbar?).', 8);
    var rows = [];
    (s.backends || []).forEach(function (b) {
      (b.servers || []).forEach(function (sv) {
        var tr = document.createElement('tr');
        cell(tr, b.display_name); cell(tr, sv.server); cell(tr, sv.status, sv.status === 'UP' ? 'mo-up' : 'mo-down');
        cell(tr, sv.check_status + (sv.last_check ? ' ' + sv.last_check : '')); cell(tr, num.int(sv.cur_sessions)); cell(tr, sv.address);
        rows.push(tr);
      });
    });
    fill('mo-backends', rows, 'Keine Backend-Server.', 6);
    pushLive(s);
  }
  var delay = 100;
  function connect() {
    var ws = new WebSocket((location.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + location.host + '/ws/monitoring');
    ws.onopen = function () { delay = 100; };
    ws.onmessage = function (e) { try { onSnapshot(JSON.parse(e.data)); } catch (err) {} };
    ws.onclose = function () { setTimeout(connect, delay); delay = Math.min(delay * 2, 30000); };
  }

  // ---- polled tabs ----
  function pollSessions() {
    getJSON('/api/monitoring/sessions').then(function (d) {
      fill('mo-sessions', d.sessions.map(function (x) {
        var tr = document.createElement('tr');
        // HAProxy names a request that reached no server "<NOSRV>": the frontend answered it.
        var server = x.server === '<NOSRV>' ? 'kein Server (Frontend)' : x.server;
        [x.ip, x.port, x.frontend, x.backend, server, x.age, num.int(x.count), x.status || '', x.source === 'live' ? 'live' : 'Log'].forEach(function (v) { cell(tr, v); });
        return tr;
      }), 'Keine Sitzungen.', 9);
    }).catch(function () {});
  }
  function pollLatency() {
    getJSON('/api/monitoring/latency').then(function (d) {
      fill('mo-latency', d.backends.map(function (b) {
        var tr = document.createElement('tr');
        [b.backend, num.int(b.count), num.ms(b.p50), num.ms(b.p95), num.ms(b.p99), num.share(b.error_rate)].forEach(function (v) { cell(tr, v); });
        return tr;
      }), 'Noch keine Messwerte.', 6);
      list('mo-notes', d.notes.map(function (n) { return n.backend + ': ' + n.summary; }), 'Keine Hinweise.');
    }).catch(function () {});
  }
  function pollBans() {
    getJSON('/api/monitoring/bans').then(function (d) {
      var st = d.settings;
      text('mo-ban-settings', st.enabled ? ('Aktiv: ' + num.int(st.threshold) + ' Fehlantworten in ' + num.int(st.window_seconds) + ' s sperren für ' + num.int(st.duration_minutes) + ' min.')
        : 'Fail2ban ist aus: es wird nicht automatisch gesperrt, und gespeicherte Sperren werden nicht durchgesetzt.');
      var cc = function (x) { return x.country ? ' [' + x.country + ']' : ''; };
      list('mo-watching', d.watching.map(function (x) { return x.ip + cc(x) + ' – ' + num.int(x.count) + '/' + num.int(x.threshold) + (x.top_host ? ' (' + x.top_host + ')' : ''); }), 'Niemand unter Beobachtung.');
      list('mo-active', d.active.map(function (x) { return x.ip + ' – ' + x.reason + (st.enabled ? '' : ' (gespeichert, nicht durchgesetzt)'); }), 'Keine aktiven Sperren.');
      list('mo-events', d.events.map(function (x) { return x.ip + cc(x) + ' – ' + x.reason + ' (' + x.banned_at + ')'; }), 'Keine Ereignisse.');
    }).catch(function () {});
  }
  // The newest blocklist hits (administrators only: the list is theirs).
  function pollBlocklistHits() {
    getJSON('/api/monitoring/blocklist').then(function (d) {
      fill('mo-blhits', (d.hits || []).map(function (x) {
        var tr = document.createElement('tr');
        [when(x.recorded_at), x.ip, x.feed_name, x.host || '–', num.int(x.hits), x.blocked ? 'ja' : 'nur beobachtet'].forEach(function (v) { cell(tr, v); });
        return tr;
      }), 'Keine Blocklist-Treffer.', 6);
    }).catch(function () {});
  }
  // While HAProxy does not run no layer acts, whatever its switch says: the summary leads with
  // that, and the process line gives way to it.
  var hapDown = page.getAttribute('data-haproxy-down') === '1', secLines = null;
  function setHAProxyDown(down) {
    if (down === hapDown) return;
    hapDown = down;
    $('mo-info-up').hidden = down;
    $('mo-info-down').hidden = !down;
    showSecuritySummary();
  }
  function showSecuritySummary() {
    if (!secLines) return;
    Array.prototype.forEach.call(page.querySelectorAll('[data-secsum]'), function (ul) {
      ul.textContent = '';
      if (hapDown) {
        var w = document.createElement('li');
        w.className = 'mo-down';
        w.setAttribute('data-haproxy-down', '');
        w.textContent = 'HAProxy läuft nicht – keine dieser Schichten wirkt, bis HAProxy wieder läuft.';
        ul.appendChild(w);
      }
      secLines.forEach(function (t) { var li = document.createElement('li'); li.textContent = t; ul.appendChild(li); });
    });
  }
  // One line per protection layer, in every summary box of the page.
  function pollSecuritySummary() {
    getJSON('/api/security/data').then(function (d) {
      var st = d.status || {};
      var n = function (v, one, many) { v = v || 0; return num.int(v) + ' ' + (v === 1 ? one : many); };
      // A layer that is off blocks nothing: its stored entries are said to be stored.
      var lines = [
        'Fail2ban: ' + (st.fail2ban_on ? 'an – ' + n(st.active_bans, 'aktive Sperre', 'aktive Sperren')
          : 'aus – ' + n(st.active_bans, 'gespeicherte Sperre', 'gespeicherte Sperren') + (st.active_bans ? ', nicht durchgesetzt' : '')),
        'Geo-Blocking: ' + (st.geo_on ? 'an – ' + n(st.geo_countries, 'Land', 'Länder') + ' gesperrt'
          : 'aus – ' + n(st.geo_countries, 'Land', 'Länder') + ' vorgemerkt' + (st.geo_countries ? ', nicht gesperrt' : '')),
        'Blocklists: ' + (st.blocklist_on ? 'an' : 'nur beobachtet'),
        'CrowdSec: ' + (!st.crowdsec_configured ? 'nicht eingerichtet' : (st.crowdsec_on ? 'an' : 'aus') + ' – ' + n(st.crowdsec_count, 'Entscheidung', 'Entscheidungen') +
          (st.crowdsec_error ? ' – keine Verbindung zur LAPI' : ''))
      ];
      secLines = lines;
      showSecuritySummary();
    }).catch(function () {});
  }
  function when(t) {
    var d = new Date(t);
    return isNaN(d.getTime()) ? '' : d.toLocaleString('de-DE', { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' });
  }
  var isAdmin = page.getAttribute('data-admin') === '1';
  function startPolls() {
    Object.keys(pollers).forEach(function (k) { clearInterval(pollers[k]); delete pollers[k]; });
    if (paused) return;
    var plans = {
      overview: [[pollSecuritySummary, 10000]],
      sessions: [[pollSessions, 5000]],
      backends: [[pollLatency, 4000]],
      security: [[pollBans, 4000], [pollSecuritySummary, 10000]].concat(isAdmin ? [[pollBlocklistHits, 5000]] : [])
    }[tab] || [];
    plans.forEach(function (plan, i) { plan[0](); pollers[tab + i] = setInterval(plan[0], plan[1]); });
  }

  // ---- live log ----
  // The tailer's own status lines, in the words of this page.
  var statusLines = [
    [/^\[dodi-ve\] Following (.*)$/, function (m) { return '[dodi-ve] Lese laufend mit: ' + m[1]; }],
    [/^\[dodi-ve\] HAProxy log file not found — retrying in 30s \(checked (.*)\)$/, function (m) { return '[dodi-ve] HAProxy-Logdatei nicht gefunden — neuer Versuch in 30 s (geprüft: ' + m[1] + ')'; }],
    [/^\[dodi-ve\] Log rotation detected — reopening in 1s$/, function () { return '[dodi-ve] Logdatei wurde rotiert — wird in 1 s neu geöffnet'; }],
    [/^\[dodi-ve\] Log file truncated — seeking to start$/, function () { return '[dodi-ve] Logdatei wurde gekürzt — lese ab Anfang'; }]
  ];
  function german(raw) {
    for (var i = 0; i < statusLines.length; i++) { var m = statusLines[i][0].exec(raw); if (m) return statusLines[i][1](m); }
    return raw;
  }
  var logWS = null;
  $('mo-log-toggle').addEventListener('click', function () {
    var btn = this;
    if (logWS) { logWS.close(); logWS = null; btn.textContent = 'Live-Logs starten'; return; }
    var box = $('mo-log');
    logWS = new WebSocket((location.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + location.host + '/ws/logs');
    btn.textContent = 'Live-Logs stoppen';
    logWS.onmessage = function (e) {
      var line = document.createElement('div');
      try {
        var m = JSON.parse(e.data);
        line.textContent = typeof m.raw === 'string' ? german(m.raw) : e.data;
        if (typeof m.level === 'string') { line.className = 'mo-log-' + m.level.replace(/[^a-z]/g, ''); line.setAttribute('data-level', m.level); }
      } catch (err) { line.textContent = e.data; }
      box.appendChild(line);
      if (box.childNodes.length >= 300) for (var i = 0; i < 50; i++) box.removeChild(box.firstChild);
      box.scrollTop = box.scrollHeight;
    };
    logWS.onclose = function () { logWS = null; btn.textContent = 'Live-Logs starten'; };
  });

  // ---- tabs, range, pause ----
  Array.prototype.forEach.call(page.querySelectorAll('.mo-tab'), function (b) {
    b.addEventListener('click', function () {
      tab = b.getAttribute('data-tab');
      Array.prototype.forEach.call(page.querySelectorAll('.mo-tab'), function (x) { x.setAttribute('aria-selected', x === b ? 'true' : 'false'); });
      Array.prototype.forEach.call(page.querySelectorAll('.mo-panel'), function (p) { p.hidden = p.getAttribute('data-panel') !== tab; });
      // The title bar names the tab shown ("Monitoring › Backends").
      var crumb = document.querySelector('#hp-titlebar .hp-title-page');
      if (crumb) crumb.textContent = b.textContent.trim();
      startPolls();
    });
  });
  $('mo-range').addEventListener('change', function () { range = this.value; loadHistory(); });
  $('mo-pause').addEventListener('click', function () {
    paused = !paused;
    this.textContent = paused ? 'Fortsetzen' : 'Pausieren';
    startPolls();
  });

  // Chart.js runs before this file (both deferred on a full load, in order after an in-app
  // page swap), so the charts start here; the window's load event has long passed after a swap.
  makeCharts();
  loadHistory();
  connect();
  startPolls();
})();
