// Numbers as a German reader expects them: digit groups with ".", a decimal comma and only the
// digits that say something. Every page script formats shown numbers through window.zervNum.
(function () {
  'use strict';
  var cache = {};
  function nf(min, max) {
    var k = min + ':' + max;
    return cache[k] || (cache[k] = new Intl.NumberFormat('de-DE', { minimumFractionDigits: min, maximumFractionDigits: max }));
  }
  // A value that is no number (a text from the server, null) is shown as it is, or as "–".
  function num(v) {
    if (typeof v === 'number') return isFinite(v) ? v : null;
    if (typeof v === 'string' && v.trim() !== '' && isFinite(+v)) return +v;
    return null;
  }
  function as(v, min, max) {
    var n = num(v);
    if (n === null) return v === null || v === undefined || v === '' ? '–' : String(v);
    return nf(min, max).format(n);
  }
  window.zervNum = {
    // Up to `max` decimals (default 2), trailing zeros left out: 1.234,5
    fmt: function (v, max) { return as(v, 0, max === undefined ? 2 : max); },
    // A whole number: 12.345
    int: function (v) { return as(v, 0, 0); },
    // Exactly `d` decimals: 66,8
    fixed: function (v, d) { return as(v, d, d); },
    // A percentage given as 0..100, one decimal: "66,8 %"
    pct: function (v, d) { d = d === undefined ? 1 : d; return as(v, d, d) + ' %'; },
    // A share given as 0..1: "2,5 %"
    share: function (v, d) { var n = num(v); return window.zervNum.pct(n === null ? v : n * 100, d); },
    // Milliseconds: one decimal below 100 ms, whole above: "10,6 ms", "250 ms"
    ms: function (v) { var n = num(v); return (n !== null && Math.abs(n) >= 100 ? as(n, 0, 0) : as(v, 0, 1)) + ' ms'; },
    // Bytes in binary steps with one decimal above bytes: "1,5 MB"
    bytes: function (v) {
      var n = num(v), u = ['B', 'KB', 'MB', 'GB', 'TB'], i = 0;
      if (n === null) return as(v, 0, 0);
      while (Math.abs(n) >= 1024 && i < u.length - 1) { n /= 1024; i++; }
      return as(n, 0, i ? 1 : 0) + ' ' + u[i];
    },
    // Chart.js tick and tooltip callbacks in the same form.
    tick: function (v) { return as(v, 0, 2); }
  };
})();
