// Sortable tables: every table with a head and body rows (and every flat list of .psl-head /
// .psl-th / .psl-row) gets clickable column heads. Click: sort; again: reverse; a third time:
// the order the rows came in. The choice is kept per page path and column signature.
(function () {
  'use strict';
  if (window.__zervTableSort) return;
  window.__zervTableSort = true;

  var EMPTY = /^(?:—|–|-|(?:noch\s+)?nie)?$/i;
  var UNITS_SIZE = { b: 1, kb: 1024, kib: 1024, mb: 1048576, mib: 1048576, gb: 1073741824, gib: 1073741824, tb: 1099511627776, tib: 1099511627776 };
  var UNITS_DUR = { ms: 0.001, s: 1, sek: 1, min: 60, m: 60, h: 3600, std: 3600, d: 86400, w: 604800 };
  var reduced = window.matchMedia && matchMedia('(prefers-reduced-motion: reduce)').matches;

  function parseNumber(s) {
    var t = s.replace(/\s|\u00a0/g, '');
    if (!/^[+-]?[\d.,]+$/.test(t)) return null;
    var lastDot = t.lastIndexOf('.'), lastComma = t.lastIndexOf(',');
    if (lastDot >= 0 && lastComma >= 0) {
      t = lastComma > lastDot ? t.replace(/\./g, '').replace(',', '.') : t.replace(/,/g, '');
    } else if (lastComma >= 0) {
      // 1,5 (German decimal) or 1,234 (English thousands)
      t = /^[+-]?\d{1,3}(,\d{3})+$/.test(t) ? t.replace(/,/g, '') : t.replace(',', '.');
    } else if (lastDot >= 0 && /^[+-]?\d{1,3}(\.\d{3})+$/.test(t) && t.split('.').length > 2) {
      t = t.replace(/\./g, '');
    }
    var n = parseFloat(t);
    return isFinite(n) ? n : null;
  }

  function parseTime(s, now) {
    var m;
    var t = s.toLowerCase();
    if (t === 'gerade' || t === 'jetzt' || t === 'gerade eben') return now;
    if ((m = /^vor\s+(\d+(?:[.,]\d+)?)\s*(sek\.?|s|min\.?|std\.?|h|tag(?:en)?|t|woche[n]?|monat(?:en)?|jahr(?:en)?)$/.exec(t))) {
      var n = parseFloat(m[1].replace(',', '.')), u = m[2].replace('.', '');
      var mult = /^s/.test(u) ? 1e3 : /^min/.test(u) ? 6e4 : /^(std|h)/.test(u) ? 36e5 : /^(tag|t$)/.test(u) ? 864e5 :
        /^woche/.test(u) ? 6048e5 : /^monat/.test(u) ? 2592e6 : 31536e6;
      return now - n * mult;
    }
    if ((m = /^(\d{1,2})\.(\d{1,2})\.(\d{2,4})(?:,?\s+(\d{1,2}):(\d{2})(?::(\d{2}))?)?(?:\s*uhr)?$/.exec(t))) {
      var y = +m[3]; if (y < 100) y += 2000;
      return new Date(y, +m[2] - 1, +m[1], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0)).getTime();
    }
    if ((m = /^(\d{1,2})\.(\d{1,2})\.?,?\s+(\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(t))) {
      var d = new Date(new Date(now).getFullYear(), +m[2] - 1, +m[1], +m[3], +m[4], +(m[5] || 0)).getTime();
      if (d - now > 864e5) d = new Date(new Date(now).getFullYear() - 1, +m[2] - 1, +m[1], +m[3], +m[4], +(m[5] || 0)).getTime();
      return d;
    }
    if ((m = /^(\d{4})-(\d{2})-(\d{2})(?:[t\s](\d{2}):(\d{2})(?::(\d{2}))?)?/.exec(t))) {
      var iso = Date.parse(s.replace(' ', 'T'));
      return isNaN(iso) ? new Date(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0), +(m[6] || 0)).getTime() : iso;
    }
    if ((m = /^(\d{1,2}):(\d{2})(?::(\d{2}))?(?:\s*uhr)?$/.exec(t))) {
      var base = new Date(now);
      return new Date(base.getFullYear(), base.getMonth(), base.getDate(), +m[1], +m[2], +(m[3] || 0)).getTime();
    }
    return null;
  }

  function parseIP(s) {
    var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?::(\d{1,5}))?$/.exec(s);
    if (!m) return null;
    for (var i = 1; i <= 4; i++) if (+m[i] > 255) return null;
    return ((+m[1] * 256 + +m[2]) * 256 + +m[3]) * 256 + +m[4] + (m[5] ? +m[5] / 100000 : 0);
  }

  function parseDuration(s) {
    var t = s.toLowerCase().replace(/\s+/g, ' ').trim(), m;
    if ((m = /^(?:(\d+)\s*h)?\s*(?:(\d+)\s*m(?!s))?\s*(?:(\d+(?:[.,]\d+)?)\s*s)?$/.exec(t)) && (m[1] || m[2]) ) {
      return (+(m[1] || 0)) * 3600 + (+(m[2] || 0)) * 60 + parseFloat((m[3] || '0').replace(',', '.'));
    }
    if ((m = /^([+-]?\d+(?:[.,]\d+)?)\s*(ms|s|sek|min|m|h|std|d|w)$/.exec(t))) {
      return parseFloat(m[1].replace(',', '.')) * UNITS_DUR[m[2]];
    }
    return null;
  }

  function parseSize(s) {
    var m = /^([+-]?[\d.,]+)\s*(b|kb|kib|mb|mib|gb|gib|tb|tib)(?:\/s)?$/i.exec(s.trim());
    if (!m) return null;
    var n = parseNumber(m[1]);
    return n === null ? null : n * UNITS_SIZE[m[2].toLowerCase()];
  }

  // -> {k: kind, v: value}
  function classify(raw, now) {
    var s = (raw || '').replace(/\s+/g, ' ').trim();
    if (EMPTY.test(s)) return { k: 'empty', v: null };
    var v;
    if ((v = parseIP(s)) !== null) return { k: 'ip', v: v };
    if ((v = parseTime(s, now)) !== null) return { k: 'time', v: v };
    if ((v = parseSize(s)) !== null) return { k: 'size', v: v };
    if ((v = parseDuration(s)) !== null) return { k: 'duration', v: v };
    if ((v = parseNumber(s)) !== null) return { k: 'number', v: v };
    return { k: 'text', v: s };
  }

  var collator = window.Intl ? new Intl.Collator('de', { numeric: true, sensitivity: 'base' }) : null;

  function cellText(cell) {
    if (!cell) return '';
    if (cell.hasAttribute('data-sort')) return cell.getAttribute('data-sort');
    return cell.textContent || '';
  }

  // ---- sortable units: tables and flat lists ----
  function Unit(kind, head, heads, getRows, container) {
    this.kind = kind; this.head = head; this.heads = heads; this.getRows = getRows; this.container = container;
    this.state = null; this.original = null;
  }
  Unit.prototype.cells = function (row) {
    return this.kind === 'table' ? row.cells : row.querySelectorAll(':scope > *');
  };
  Unit.prototype.signature = function () {
    return this.heads.map(function (h) { return (h.textContent || '').trim(); }).join('|');
  };
  Unit.prototype.storageKey = function () { return 'zerv-sort:' + location.pathname + ':' + this.signature(); };

  function onlyControls(unit, col) {
    var rows = unit.getRows().slice(0, 300), any = false;
    for (var i = 0; i < rows.length; i++) {
      var c = unit.cells(rows[i])[col];
      if (!c) continue;
      any = true;
      if (c.hasAttribute('data-sort')) return false;
      var clone = c.cloneNode(true);
      clone.querySelectorAll('button, form, input, select, textarea, a.hp-btn').forEach(function (n) { n.remove(); });
      if ((clone.textContent || '').trim()) return false;
    }
    return any;
  }

  function columnKind(unit, col, now) {
    var counts = {}, nonEmpty = 0;
    unit.getRows().slice(0, 300).forEach(function (r) {
      var c = classify(cellText(unit.cells(r)[col]), now);
      if (c.k === 'empty') return;
      nonEmpty++;
      counts[c.k] = (counts[c.k] || 0) + 1;
    });
    if (!nonEmpty) return 'text';
    var best = null, bestN = 0;
    ['time', 'ip', 'size', 'duration', 'number'].forEach(function (k) {
      var n = counts[k] || 0;
      if ((k === 'size' || k === 'duration') && n > 0) n += counts.number || 0;
      if (n > bestN) { best = k; bestN = n; }
    });
    return best && bestN / nonEmpty >= 0.7 ? best : 'text';
  }

  function sortRows(unit, animate) {
    var rows = unit.getRows();
    if (!unit.original || unit.original.length !== rows.length || rows.some(function (r) { return unit.original.indexOf(r) < 0; })) {
      unit.original = rows.slice();
    }
    var st = unit.state, ordered;
    if (!st) {
      ordered = unit.original.slice();
    } else {
      var now = Date.now(), kind = columnKind(unit, st.c, now);
      var keyed = unit.original.map(function (r, i) {
        var c = classify(cellText(unit.cells(r)[st.c]), now);
        var v = c.k === 'empty' ? null : (kind === 'text' ? (c.k === 'text' ? c.v : (cellText(unit.cells(r)[st.c]) || '').trim()) : (c.k === kind || (c.k === 'number' && (kind === 'size' || kind === 'duration')) ? c.v : null));
        if (kind !== 'text' && v === null && c.k !== 'empty') v = undefined; // other kind: after values, before empties
        return { r: r, i: i, v: v };
      });
      var dir = st.d === 'desc' ? -1 : 1;
      keyed.sort(function (a, b) {
        var ae = a.v === null, be = b.v === null;
        if (ae || be) return ae === be ? a.i - b.i : (ae ? 1 : -1);
        var au = a.v === undefined, bu = b.v === undefined;
        if (au || bu) return au === bu ? a.i - b.i : (au ? 1 : -1);
        var cmp = kind === 'text' ? (collator ? collator.compare(a.v, b.v) : (a.v < b.v ? -1 : a.v > b.v ? 1 : 0)) : a.v - b.v;
        return cmp !== 0 ? cmp * dir : a.i - b.i;
      });
      ordered = keyed.map(function (k) { return k.r; });
    }
    var same = ordered.every(function (r, i) { return rows[i] === r; });
    if (same) return;
    var before = null;
    var visible = ordered.filter(function (r) { return !r.hidden; }).length;
    if (animate && !reduced && visible <= 160 && !document.documentElement.classList.contains('no-fx')) {
      before = new Map();
      ordered.forEach(function (r) { if (!r.hidden) before.set(r, r.getBoundingClientRect().top); });
    }
    unit.reordering = true;
    var parent = rows[0].parentNode;
    var anchor = unit.kind === 'list' ? rows[rows.length - 1].nextSibling : null;
    ordered.forEach(function (r) { parent.insertBefore(r, anchor); });
    // Our own moves are no news for the observer.
    if (unit.observer) unit.observer.takeRecords();
    unit.reordering = false;
    if (before) {
      before.forEach(function (top, r) {
        var dy = top - r.getBoundingClientRect().top;
        if (!dy) return;
        r.style.transform = 'translateY(' + dy + 'px)';
        r.style.transition = 'none';
        requestAnimationFrame(function () {
          r.style.transition = 'transform 240ms ease';
          r.style.transform = '';
          setTimeout(function () { r.style.transition = ''; }, 260);
        });
      });
    }
  }

  function paint(unit) {
    unit.heads.forEach(function (h, i) {
      h.classList.remove('ts-asc', 'ts-desc');
      if (unit.state && unit.state.c === i && h.classList.contains('ts-sortable')) h.classList.add(unit.state.d === 'desc' ? 'ts-desc' : 'ts-asc');
      if (h.classList.contains('ts-sortable')) h.setAttribute('aria-sort', unit.state && unit.state.c === i ? (unit.state.d === 'desc' ? 'descending' : 'ascending') : 'none');
    });
  }

  function save(unit) {
    try {
      if (unit.state) localStorage.setItem(unit.storageKey(), JSON.stringify(unit.state));
      else localStorage.removeItem(unit.storageKey());
    } catch (e) {}
  }

  function click(unit, col) {
    var st = unit.state;
    if (!st || st.c !== col) {
      var kind = columnKind(unit, col, Date.now());
      var first = kind === 'text' || kind === 'ip' ? 'asc' : 'desc';
      unit.state = { c: col, d: first, f: first };
    } else if (st.d === st.f) {
      st.d = st.f === 'asc' ? 'desc' : 'asc';
    } else {
      unit.state = null;
    }
    save(unit);
    paint(unit);
    sortRows(unit, true);
  }

  function setup(unit) {
    if (unit.container.__zervSort) return;
    unit.container.__zervSort = unit;
    var sortable = 0;
    unit.heads.forEach(function (h, i) {
      var label = (h.textContent || '').trim();
      if (!label || label === 'Aktionen' || h.hasAttribute('data-nosort') || onlyControls(unit, i)) return;
      h.classList.add('ts-sortable');
      h.tabIndex = 0;
      sortable++;
      h.addEventListener('click', function () { click(unit, i); });
      h.addEventListener('keydown', function (e) { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); click(unit, i); } });
    });
    if (!sortable) return;
    try {
      var saved = JSON.parse(localStorage.getItem(unit.storageKey()) || 'null');
      if (saved && typeof saved.c === 'number' && unit.heads[saved.c] && unit.heads[saved.c].classList.contains('ts-sortable')) {
        unit.state = { c: saved.c, d: saved.d === 'desc' ? 'desc' : 'asc', f: saved.f === 'desc' ? 'desc' : 'asc' };
      }
    } catch (e) {}
    paint(unit);
    if (unit.state) sortRows(unit, false);
    // Rows that the page re-renders are re-sorted before they are drawn.
    if (window.MutationObserver) {
      unit.observer = new MutationObserver(function () {
        if (unit.reordering || !unit.state) return;
        sortRows(unit, unit.getRows().length <= 150);
      });
      unit.observer.observe(unit.kind === 'table' ? unit.container.tBodies[0] : unit.container, { childList: true, subtree: unit.kind === 'table', characterData: unit.kind === 'table' });
    }
  }

  function selfSorting(th) {
    for (var i = 0; i < th.attributes.length; i++) {
      var n = th.attributes[i].name;
      if (n === '@click' || n === 'x-on:click' || n === 'data-sort-self') return true;
    }
    return false;
  }

  function scan(root) {
    (root || document).querySelectorAll('table').forEach(function (t) {
      if (t.__zervSort || t.closest('[data-nosort]') || !t.tHead || !t.tBodies.length) return;
      var headRow = t.tHead.rows[t.tHead.rows.length - 1];
      if (!headRow) return;
      var heads = Array.prototype.slice.call(headRow.cells);
      if (heads.some(selfSorting)) return;
      var body = t.tBodies[0];
      var getRows = function () { return Array.prototype.slice.call(body.rows); };
      if (!getRows().length) {
        // Rows may come later (live tables): set up once they appear.
        if (window.MutationObserver && !t.__zervWait) {
          t.__zervWait = true;
          new MutationObserver(function (m, obs) { if (body.rows.length) { obs.disconnect(); setup(new Unit('table', t.tHead, heads, getRows, t)); } })
            .observe(body, { childList: true });
        }
        return;
      }
      setup(new Unit('table', t.tHead, heads, getRows, t));
    });
    (root || document).querySelectorAll('.psl-head').forEach(function (head) {
      var parent = head.parentNode;
      if (!parent || parent.__zervSort || head.closest('[data-nosort]')) return;
      var heads = Array.prototype.slice.call(head.querySelectorAll('.psl-th'));
      var getRows = function () { return Array.prototype.slice.call(parent.querySelectorAll(':scope > .psl-row')); };
      if (!heads.length || !getRows().length) return;
      setup(new Unit('list', head, heads, getRows, parent));
    });
  }

  function start() { scan(document); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start); else start();
  document.addEventListener('zerv-content', function (e) { scan(e.detail && e.detail.root); });
  document.addEventListener('zerv-rows-updated', function (e) {
    var t = e.detail && e.detail.root && e.detail.root.closest('table');
    if (t && t.__zervSort) { t.__zervSort.original = null; sortRows(t.__zervSort, false); }
  });
  window.zervTableSort = { scan: scan, classify: function (s) { return classify(s, Date.now()); } };
})();
