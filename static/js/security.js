// The security overview: refreshes the cards and the merged block table every 5 seconds,
// with the host selector and the layer chips as filters. Texts from the server go in as text.
(function () {
  'use strict';
  var page = document.getElementById('security-page');
  if (!page || page.__wired) return;
  page.__wired = true;
  var state = { blocks: [], hosts: [], status: {} };
  var layer = '*', host = '*';
  function $(id) { return document.getElementById(id); }
  function set(key, v) { var el = page.querySelector('[data-k="' + key + '"]'); if (el) el.textContent = v; }
  function show(key, on) { var el = page.querySelector('[data-k="' + key + '"]'); if (el) el.hidden = !on; }
  var num = window.zervNum;

  function hostOptions() {
    var names = {}, unassigned = false;
    state.hosts.forEach(function (h) { names[h] = true; });
    state.blocks.forEach(function (b) { if (b.host) names[b.host] = true; else unassigned = true; });
    var list = Object.keys(names).sort();
    var sel = $('sec-host'), keep = sel.value;
    while (sel.options.length > 1) sel.remove(1);
    list.forEach(function (n) { var o = document.createElement('option'); o.value = n; o.textContent = n; sel.appendChild(o); });
    if (unassigned) { var o = document.createElement('option'); o.value = ''; o.textContent = 'ohne Zuordnung'; sel.appendChild(o); }
    sel.value = keep;
    if (sel.value !== keep) { sel.value = '*'; host = '*'; }
  }
  // A manual ban's source in the words of the ban pages; the other sources are names.
  var SOURCES = { manual: 'manuell' };
  // One or several: "1 aktiver Ban", "2 aktive Bans".
  function count(key, n, one, many) {
    set(key, num.int(n));
    var w = page.querySelector('[data-k="' + key + '-word"]');
    if (w) w.textContent = n === 1 ? one : many;
  }
  function byHost(b) { return host === '*' || b.host === host; }
  function render() {
    var s = state.status;
    set('f2b-state', s.fail2ban_on ? 'aktiv' : 'aus');
    // While a layer is off its stored entries block nothing: they are counted as stored.
    if (s.fail2ban_on) count('active_bans', s.active_bans || 0, 'aktiver Ban', 'aktive Bans');
    else count('active_bans', s.active_bans || 0, 'gespeicherter Ban', 'gespeicherte Bans');
    show('f2b-note', !s.fail2ban_on && s.active_bans > 0);
    set('geo-state', s.geo_on ? 'aktiv' : 'aus');
    if (s.geo_on) count('geo_countries', s.geo_countries || 0, 'gesperrtes Land', 'gesperrte Länder');
    else count('geo_countries', s.geo_countries || 0, 'vorgemerktes Land', 'vorgemerkte Länder');
    show('geo-note', !s.geo_on && s.geo_countries > 0);
    set('cs-state', s.crowdsec_on ? 'aktiv' : (s.crowdsec_configured ? 'aus' : 'einrichten'));
    count('crowdsec_count', s.crowdsec_count || 0, 'aktive Entscheidung', 'aktive Entscheidungen');
    hostOptions();
    var inHost = state.blocks.filter(byHost);
    var counts = { '*': inHost.length, Fail2ban: 0, Blocklist: 0, CrowdSec: 0 };
    inHost.forEach(function (b) { counts[b.layer] = (counts[b.layer] || 0) + 1; });
    set('bl-hits', num.int(counts.Blocklist));
    document.querySelectorAll('#sec-chips .hp-chip').forEach(function (c) {
      c.classList.toggle('active', c.dataset.layer === layer);
      c.querySelector('.hp-chip-n').textContent = num.int(counts[c.dataset.layer] || 0);
    });
    var rows = inHost.filter(function (b) { return layer === '*' || b.layer === layer; });
    var tbody = $('sec-table').querySelector('tbody');
    tbody.textContent = '';
    rows.forEach(function (b) {
      var tr = document.createElement('tr');
      [b.time || '—', b.ip, b.host || 'ohne Zuordnung', b.layer, b.reason || '—', SOURCES[b.source] || b.source || '—', b.until || 'dauerhaft']
        .forEach(function (v, i) {
          var td = document.createElement('td');
          if (i === 1) td.className = 'hp-mono';
          if (i === 3) {
            var sp = document.createElement('span'); sp.className = 'hp-badge hp-layer-' + b.layer.toLowerCase(); sp.textContent = v; td.appendChild(sp);
            if (b.layer === 'Fail2ban' && !s.fail2ban_on) {
              var off = document.createElement('span'); off.className = 'hp-small hp-text-warn'; off.textContent = ' nicht durchgesetzt';
              off.title = 'Fail2ban ist aus: die Sperre ist gespeichert, HAProxy setzt sie nicht durch.'; td.appendChild(off);
            }
          }
          else td.textContent = v;
          tr.appendChild(td);
        });
      tbody.appendChild(tr);
    });
    var empty = $('sec-empty');
    empty.hidden = rows.length > 0;
    empty.textContent = state.blocks.length === 0 ? 'Nichts geblockt.'
      : host === '' ? 'Alles ist einem Host zugeordnet.'
      : host !== '*' ? 'Für diesen Host ist gerade nichts gesperrt.'
      : 'In dieser Schicht ist gerade nichts gesperrt.';
    $('sec-table').hidden = rows.length === 0;
    $('sec-cut').hidden = state.blocks.length < 500;
    var scroll = $('sec-scroll'), top = scroll.getBoundingClientRect().top, room = window.innerHeight - top - 24;
    scroll.style.maxHeight = room >= 220 ? room + 'px' : '';
    scroll.style.overflowY = room >= 220 ? 'auto' : '';
  }
  function refresh() {
    fetch('/api/security/data', { cache: 'no-store', headers: { Accept: 'application/json' } })
      .then(function (r) { if (!r.ok) throw new Error(r.status); return r.json(); })
      .then(function (j) {
        state = { blocks: j.blocks || [], hosts: j.hosts || [], status: j.status || {} };
        var d = new Date();
        $('sec-updated').textContent = ('0' + d.getHours()).slice(-2) + ':' + ('0' + d.getMinutes()).slice(-2) + ':' + ('0' + d.getSeconds()).slice(-2);
        render();
      })
      .catch(function () {});
  }
  $('sec-host').addEventListener('change', function (e) { host = e.target.value; render(); });
  document.querySelectorAll('#sec-chips .hp-chip').forEach(function (c) {
    c.addEventListener('click', function () { layer = c.dataset.layer; render(); });
  });
  window.addEventListener('resize', render);
  refresh();
  var timer = setInterval(function () {
    if (!document.body.contains(page)) { clearInterval(timer); return; }
    refresh();
  }, 5000);
})();
