// Pieces of the certificate request forms shared by the certificate list and the proxy-host
// form: the DNS providers with their credential inputs (sent as one JSON object holding only
// the filled keys) and the live public DNS pre-check of the typed names.
(function () {
  'use strict';
  var providers = [
    { v: 'dns_cf', label: 'Cloudflare', keys: ['CF_Token', 'CF_Account_ID'] },
    { v: 'dns_aws', label: 'AWS Route 53 (noch nicht nativ)', keys: ['AWS_ACCESS_KEY_ID', 'AWS_SECRET_ACCESS_KEY'] },
    { v: 'dns_he', label: 'Hurricane Electric (noch nicht nativ)', keys: ['HE_Username', 'HE_Password'] },
    { v: 'dns_hetzner', label: 'Hetzner DNS', keys: ['HETZNER_Token'] },
    { v: 'dns_do', label: 'DigitalOcean', keys: ['DO_API_KEY'] },
    { v: 'dns_gd', label: 'GoDaddy', keys: ['GD_Key', 'GD_Secret'] },
    { v: 'dns_azure', label: 'Azure DNS (noch nicht nativ)', keys: ['AZUREDNS_SUBSCRIPTIONID', 'AZUREDNS_TENANTID', 'AZUREDNS_APPID', 'AZUREDNS_CLIENTSECRET'] },
    { v: 'dns_namecheap', label: 'Namecheap (noch nicht nativ)', keys: ['NAMECHEAP_USERNAME', 'NAMECHEAP_API_KEY'] },
    { v: 'dns_ovh', label: 'OVH', keys: ['OVH_END_POINT', 'OVH_APP_KEY', 'OVH_APP_SECRET', 'OVH_CONSUMER_KEY'] }
  ];
  var plainKeys = { CF_Account_ID: 1, OVH_END_POINT: 1, HE_Username: 1, NAMECHEAP_USERNAME: 1,
    AZUREDNS_SUBSCRIPTIONID: 1, AZUREDNS_TENANTID: 1, AZUREDNS_APPID: 1 };

  // Wires the method choice, the provider select and the credential inputs inside `root`:
  // [data-method] (select "http"/"dns"), [data-dns] (shown for "dns"), [data-provider] (select),
  // [data-creds] (inputs are built here) and the hidden input dns_credentials.
  function wire(root) {
    var method = root.querySelector('[data-method]');
    var dns = root.querySelector('[data-dns]');
    var sel = root.querySelector('[data-provider]');
    var creds = root.querySelector('[data-creds]');
    var hidden = root.querySelector('input[name="dns_credentials"]');
    if (!method || !sel || !creds || !hidden) return;
    if (!sel.options.length) {
      providers.forEach(function (p) {
        var o = document.createElement('option');
        o.value = p.v; o.textContent = p.label;
        sel.appendChild(o);
      });
    }
    function inputs() {
      var p = providers.find(function (x) { return x.v === sel.value; }) || providers[0];
      creds.textContent = '';
      p.keys.forEach(function (k) {
        var l = document.createElement('label');
        l.className = 'hp-field';
        var s = document.createElement('span');
        s.textContent = k;
        var i = document.createElement('input');
        i.type = plainKeys[k] ? 'text' : 'password';
        i.autocomplete = 'off';
        i.setAttribute('data-cred', k);
        l.appendChild(s); l.appendChild(i);
        creds.appendChild(l);
      });
    }
    function view() {
      var isDNS = method.value === 'dns';
      dns.hidden = !isDNS;
      creds.querySelectorAll('input').forEach(function (i) { i.disabled = !isDNS; });
      sel.disabled = !isDNS;
    }
    // The credentials travel as one JSON object of the filled inputs.
    function collect() {
      var o = {};
      if (method.value === 'dns') {
        creds.querySelectorAll('input[data-cred]').forEach(function (i) {
          if (i.value.trim()) o[i.getAttribute('data-cred')] = i.value;
        });
      }
      hidden.value = method.value === 'dns' ? JSON.stringify(o) : '';
    }
    sel.addEventListener('change', function () { inputs(); view(); });
    method.addEventListener('change', view);
    inputs();
    view();
    return { collect: collect, view: view };
  }

  // The findings of the public DNS pre-check for `text` shown in `out` (text only).
  // Only the newest check of an output is shown: the server ends an older check of the same
  // session when a newer one begins, and its answer (every name unchecked) is stale.
  var timers = new WeakMap();
  var latest = new WeakMap();
  function precheck(text, out, delay) {
    clearTimeout(timers.get(out));
    var seq = (latest.get(out) || 0) + 1;
    latest.set(out, seq);
    var current = function () { return latest.get(out) === seq; };
    timers.set(out, setTimeout(function () {
      var names = (text || '').trim();
      if (!names) { out.textContent = ''; out.hidden = true; return; }
      out.hidden = false;
      out.setAttribute('aria-busy', 'true');
      out.textContent = 'Prüfe öffentliches DNS …';
      fetch('/api/certificates/dns-check?domains=' + encodeURIComponent(names), { credentials: 'same-origin' })
        .then(function (r) { return r.json(); })
        .then(function (list) {
          if (!current()) return;
          out.textContent = '';
          out.removeAttribute('aria-busy');
          (list || []).forEach(function (f) {
            var row = document.createElement('div');
            row.className = 'ct-dns-row';
            row.setAttribute('data-dns-domain', f.domain);
            row.setAttribute('data-dns-state', f.ok ? (f.problem || 'ok') : (f.problem || 'invalid'));
            var b = document.createElement('strong');
            b.textContent = f.domain + ': ';
            var st = document.createElement('span');
            st.textContent = f.problem === 'nxdomain' ? 'Öffentlich nicht auflösbar'
              : f.problem === 'unchecked' ? 'nicht geprüft'
              : f.ok ? (f.public && f.public.length ? 'öffentlich ' + f.public.join(', ') : 'ok') : 'ungültig';
            row.appendChild(b); row.appendChild(st);
            if (f.hint) {
              var h = document.createElement('div');
              h.className = 'hp-muted hp-small';
              h.textContent = f.hint;
              row.appendChild(h);
            }
            out.appendChild(row);
          });
        })
        .catch(function (e) {
          if (!current()) return;
          out.removeAttribute('aria-busy');
          out.textContent = 'DNS-Prüfung fehlgeschlagen: ' + e.message;
        });
    }, delay === undefined ? 500 : delay));
  }

  window.zervCertRequest = { providers: providers, wire: wire, precheck: precheck };
})();
