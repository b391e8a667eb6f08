// In-app navigation: swaps only the content area on link clicks, so the shell (status socket,
// update notice, toasts) lives on. Falls back to a normal page load whenever a swap cannot be
// done safely. Also: the light/dark switch, and the delegated handlers that replace inline
// event attributes (data-confirm, data-submit-on-change).
(function () {
  'use strict';
  if (window.__zervNav || !window.history || !history.pushState) return;
  window.__zervNav = true;

  // ---- page-scoped sockets, intervals and window/document listeners ----
  // A page's scripts live inside the content area; when another page is swapped in, what they
  // started must end with them: their sockets are closed (handlers first taken off, so no
  // reconnect starts), their intervals cleared and the listeners they put on window and
  // document removed. The shell (layout scripts, this file, the libraries) keeps its own.
  // nav.js is loaded before any page script, so a full page load is covered as well.
  var sockets = [];
  var intervals = [];
  var listeners = [];
  var CONTENT = 'main[data-shell="content"]';
  // The running script, while one runs: page scripts sit inside the content area.
  function runningScript() { return document.currentScript || null; }
  function inContent(el) { return !!(el && el.closest && el.closest(CONTENT)); }
  function fromPage() { return inContent(runningScript()); }
  // Work started outside any script (a callback, a component's init) belongs to the page;
  // only a shell script running right now keeps it.
  function fromShell() { var s = runningScript(); return !!s && !inContent(s); }

  var NativeWS = window.WebSocket;
  if (NativeWS) {
    var WrappedWS = function (url, protocols) {
      var ws = protocols === undefined ? new NativeWS(url) : new NativeWS(url, protocols);
      if (fromShell()) ws.__zervSurvive = true;
      sockets.push(ws);
      return ws;
    };
    WrappedWS.prototype = NativeWS.prototype;
    ['CONNECTING', 'OPEN', 'CLOSING', 'CLOSED'].forEach(function (k) { WrappedWS[k] = NativeWS[k]; });
    window.WebSocket = WrappedWS;
  }
  var nativeSetInterval = window.setInterval.bind(window);
  var nativeClearInterval = window.clearInterval.bind(window);
  window.setInterval = function () {
    var id = nativeSetInterval.apply(null, arguments);
    if (!fromShell()) intervals.push(id);
    return id;
  };
  window.clearInterval = function (id) {
    var i = intervals.indexOf(id);
    if (i >= 0) intervals.splice(i, 1);
    nativeClearInterval(id);
  };
  // Pages register their Alpine components in an "alpine:init" listener. Alpine fires that
  // event once, when it starts; a page swapped in later registers its listener afterwards, so
  // from then on such a listener runs at once, before Alpine initialises the new content.
  var alpineStarted = false;
  var nativeAdd = EventTarget.prototype.addEventListener;
  var nativeRemove = EventTarget.prototype.removeEventListener;
  nativeAdd.call(document, 'alpine:initialized', function () { alpineStarted = true; });
  function track(target) {
    target.addEventListener = function (type, fn, opts) {
      if (target === document && type === 'alpine:init' && alpineStarted && fn) {
        var ev = new CustomEvent('alpine:init');
        try {
          if (typeof fn === 'function') fn.call(document, ev); else fn.handleEvent(ev);
        } catch (e) {
          setTimeout(function () { throw e; });
        }
        return;
      }
      if (fn && fromPage()) listeners.push([target, type, fn, opts]);
      return nativeAdd.call(target, type, fn, opts);
    };
  }
  track(window);
  track(document);

  function endPageScoped() {
    sockets = sockets.filter(function (ws) {
      if (ws.__zervSurvive) return ws.readyState !== NativeWS.CLOSED;
      ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
      try { ws.close(); } catch (e) {}
      return false;
    });
    intervals.forEach(nativeClearInterval);
    intervals = [];
    listeners.forEach(function (l) { nativeRemove.call(l[0], l[1], l[2], l[3]); });
    listeners = [];
  }

  // The nonce of this document: new script elements must carry it to run.
  function documentNonce() {
    var s = document.querySelector('script[nonce]');
    return s ? (s.nonce || s.getAttribute('nonce') || '') : '';
  }
  // The nonce that the fetched answer's own policy allows; only its scripts are re-run.
  function answerNonce(res) {
    var csp = res.headers.get('Content-Security-Policy') || '';
    var m = /'nonce-([A-Za-z0-9+\/_=-]+)'/.exec(csp);
    return m ? m[1] : '';
  }

  var current = null; // AbortController of the running load

  function load(url, push) {
    if (current) current.abort();
    var ctl = typeof AbortController !== 'undefined' ? new AbortController() : null;
    current = ctl;
    fetch(url, { headers: { 'X-Zerv-Nav': '1' }, credentials: 'same-origin', signal: ctl ? ctl.signal : undefined })
      .then(function (res) {
        if (!res.ok) throw new Error('status');
        var finalURL = res.url || url;
        // The answer's address has no fragment; a link to a place in the page keeps it.
        var hash = '';
        try { hash = new URL(url, location.href).hash; } catch (e) {}
        if (hash && finalURL.indexOf('#') < 0) finalURL += hash;
        var nonce = answerNonce(res);
        return res.text().then(function (html) { return { html: html, url: finalURL, nonce: nonce }; });
      })
      .then(function (r) {
        if (ctl && ctl.signal.aborted) return;
        current = null;
        if (!swap(r, push)) location.href = r.url;
      })
      .catch(function (e) {
        if (e && e.name === 'AbortError') return;
        current = null;
        location.href = url;
      });
  }

  function swap(r, push) {
    var doc = new DOMParser().parseFromString(r.html, 'text/html');
    var fresh = doc.querySelector('main[data-shell="content"]');
    var here = document.querySelector('main[data-shell="content"]');
    if (!fresh || !here || !r.nonce) return false;

    // Scripts inserted by parsing do not run; only those that the answer itself issued (its
    // own nonce) and same-origin files are re-created. The nonce is read here, in the parsed
    // answer: once inserted into this document the browser hides it.
    Array.prototype.slice.call(fresh.querySelectorAll('script')).forEach(function (sc) {
      var keep = false;
      if (sc.hasAttribute('src')) {
        try { keep = new URL(sc.getAttribute('src'), location.href).origin === location.origin; } catch (e) {}
      } else {
        keep = sc.getAttribute('nonce') === r.nonce;
      }
      if (keep) sc.setAttribute('data-zerv-run', ''); else sc.remove();
    });

    endPageScoped();
    if (window.Alpine && window.Alpine.destroyTree) { try { window.Alpine.destroyTree(here); } catch (e) {} }

    var nodes = Array.prototype.map.call(fresh.childNodes, function (n) { return document.importNode(n, true); });
    here.replaceChildren.apply(here, nodes);

    // The page's scripts run one after another in document order, as on a full load: a
    // script added by code would otherwise run as soon as it arrives, so a page script could
    // run before the library it uses (Chart.js, certreq.js). Alpine starts on the new content
    // once all of them ran, so every component they register is there.
    var myNonce = documentNonce();
    var pending = [];
    here.querySelectorAll('script').forEach(function (old) {
      if (!old.hasAttribute('data-zerv-run')) { old.remove(); return; }
      pending.push(old);
    });
    var gen = ++swapGen;
    function runNext() {
      if (gen !== swapGen) return; // another page was swapped in meanwhile
      var old = pending.shift();
      if (!old) { started(here, r.url); return; }
      var s = document.createElement('script');
      Array.prototype.forEach.call(old.attributes, function (a) {
        if (a.name !== 'nonce' && a.name !== 'data-zerv-run') s.setAttribute(a.name, a.value);
      });
      s.nonce = myNonce;
      if (s.hasAttribute('src')) {
        s.async = false;
        s.addEventListener('load', runNext);
        s.addEventListener('error', runNext);
        old.replaceWith(s);
        return;
      }
      s.textContent = old.textContent;
      old.replaceWith(s);
      runNext();
    }

    // Sidebar and title bar contents.
    var sb = doc.querySelector('aside[data-shell="sidebar"] .hp-nav');
    var sbHere = document.querySelector('aside[data-shell="sidebar"] .hp-nav');
    if (sb && sbHere) sbHere.innerHTML = sb.innerHTML;
    var pl = doc.querySelector('aside[data-shell="sidebar"] .hp-profile-link');
    var plHere = document.querySelector('aside[data-shell="sidebar"] .hp-profile-link');
    if (pl && plHere) plHere.replaceWith(document.importNode(pl, true));
    var tb = doc.getElementById('hp-titlebar');
    var tbHere = document.getElementById('hp-titlebar');
    if (tb && tbHere) tbHere.innerHTML = tb.innerHTML;

    // Tab bar: keep it and move the mark when the new page is one of its tabs.
    var path = new URL(r.url, location.href).pathname;
    var tabsHere = document.getElementById('hp-subtabs');
    var tabHit = tabsHere && tabsHere.querySelector('[data-tab="' + cssEscape(path) + '"]');
    var freshShell = doc.getElementById('hp-subtab-shell');
    var shellHere = document.getElementById('hp-subtab-shell');
    if (tabHit) {
      tabsHere.querySelectorAll('[data-tab]').forEach(function (a) {
        var on = a === tabHit;
        a.classList.toggle('active', on);
        if (on) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
      });
    } else if (freshShell && shellHere) {
      shellHere.innerHTML = freshShell.innerHTML;
    }

    document.title = doc.title;
    if (push) history.pushState({ zerv: true }, '', r.url);
    else if (r.url !== location.href) history.replaceState({ zerv: true }, '', r.url);
    var target = null;
    try { var h = new URL(r.url, location.href).hash; if (h) target = document.getElementById(decodeURIComponent(h.slice(1))); } catch (e) {}
    if (target) target.scrollIntoView(); else window.scrollTo(0, 0);
    runNext();
    return true;
  }

  var swapGen = 0;
  function started(here, url) {
    if (window.Alpine && window.Alpine.initTree) { try { window.Alpine.initTree(here); } catch (e) {} }
    here.classList.remove('zerv-fade');
    void here.offsetWidth;
    here.classList.add('zerv-fade');
    document.dispatchEvent(new CustomEvent('zerv-content', { detail: { root: here } }));
    document.dispatchEvent(new CustomEvent('zerv-navigated', { detail: { url: url } }));
  }

  function cssEscape(s) { return window.CSS && CSS.escape ? CSS.escape(s) : s.replace(/["\\]/g, '\\$&'); }

  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    var a = e.target.closest && e.target.closest('a[href]');
    if (!a) return;
    if (a.hasAttribute('download') || a.hasAttribute('data-no-boost')) return;
    var target = a.getAttribute('target');
    if (target && target !== '_self') return;
    if (!document.querySelector('main[data-shell="content"]')) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (err) { return; }
    if (url.origin !== location.origin || (url.protocol !== 'http:' && url.protocol !== 'https:')) return;
    if (url.pathname === location.pathname && url.search === location.search) {
      if (url.hash && url.hash !== location.hash) return; // a jump inside the page
      if (url.hash === location.hash) { e.preventDefault(); return; } // the current address
    }
    e.preventDefault();
    load(url.href, true);
  });

  window.addEventListener('popstate', function () {
    if (!document.querySelector('main[data-shell="content"]')) { location.reload(); return; }
    load(location.href, false);
  });
  if (!history.state) history.replaceState({ zerv: true }, '', location.href);

  // ---- light/dark switch ----
  document.addEventListener('click', function (e) {
    var t = e.target.closest && e.target.closest('#theme-toggle');
    if (!t) return;
    var light = !document.documentElement.classList.contains('light');
    document.documentElement.classList.toggle('light', light);
    try {
      localStorage.setItem('zerv-theme', light ? 'light' : 'dark');
      localStorage.setItem('zerv-saved-at', String(Date.now()));
    } catch (err) {}
    var meta = document.querySelector('meta[name="theme-color"]');
    if (meta) meta.setAttribute('content', light ? '#eef2fb' : '#0a0e1a');
    window.dispatchEvent(new CustomEvent('zerv-theme', { detail: { light: light } }));
  });

  // ---- replacements for inline event attributes ----
  document.addEventListener('submit', function (e) {
    var form = e.target;
    var text = form && form.getAttribute && form.getAttribute('data-confirm');
    if (text && !window.confirm(text)) { e.preventDefault(); e.stopImmediatePropagation(); }
  }, true);
  document.addEventListener('change', function (e) {
    var el = e.target;
    if (el && el.hasAttribute && el.hasAttribute('data-submit-on-change') && el.form) {
      if (el.form.requestSubmit) el.form.requestSubmit(); else el.form.submit();
    }
  });

  // ---- explanation dialogs ----
  document.addEventListener('click', function (e) {
    var open = e.target.closest && e.target.closest('[data-info-open]');
    if (open) {
      var dlg = document.querySelector('dialog[data-info-panel]');
      if (dlg && dlg.showModal) dlg.showModal();
      return;
    }
    var close = e.target.closest && e.target.closest('[data-info-close]');
    if (close) { var d = close.closest('dialog'); if (d) d.close(); }
  });
})();
