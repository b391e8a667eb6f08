// The update page: automatic-update switch and maintenance window, the manual three-step
// update dialog (check, download, activate) with its protocol and restart watch.
(function () {
  'use strict';
  var page = document.getElementById('update-page');
  if (!page || page.__wired) return;
  page.__wired = true;
  function $(id) { return document.getElementById(id); }
  function show(el, on) { if (el) el.hidden = !on; }
  function text(el, t) { if (el) el.textContent = t; }

  var commit8 = (page.dataset.commit || '').slice(0, 8);
  var auto = { enabled: page.dataset.enabled === '1', from: page.dataset.from || '', to: page.dataset.to || '' };
  var releaseKey = page.dataset.releaseKey === '1';
  // Why no unattended run can happen here (the tool or its timer not installed), or ''.
  var autoReason = page.dataset.autoReason || '';
  var checkResult = null;

  // ---- last unattended run ----
  var labels = {
    updated: 'Zuletzt erfolgreich aktualisiert', current: 'Bereits auf dem neuesten Stand',
    skipped: 'Version übersprungen', failed: 'Letzter Versuch fehlgeschlagen — zurückgerollt',
    unreachable: 'Bezugsquelle war nicht erreichbar', window: 'Außerhalb des Wartungsfensters',
    disabled: 'Automatische Updates sind ausgeschaltet'
  };
  var result = page.dataset.result || '';
  var box = $('auto-result');
  if (box) {
    text($('auto-result-label'), labels[result] || 'Noch nicht gelaufen');
    box.classList.add(result === 'failed' ? 'is-err' : (result === 'skipped' || result === 'unreachable') ? 'is-warn'
      : (result === 'updated' || result === 'current') ? 'is-ok' : 'is-neutral');
    show($('auto-failed-note'), result === 'failed');
  }

  // ---- switch, window and its hint ----
  var hintMsg = null, hintTimer = null;
  function windowHint() {
    if (!auto.from && !auto.to) return 'jederzeit — keine Einschränkung';
    if (auto.from === auto.to) return 'Start und Ende gleich — so öffnet sich nie ein Fenster';
    if (auto.from > auto.to) return 'über Mitternacht — Ende am Folgetag';
    return 'nur in diesem Zeitraum wird aktualisiert';
  }
  function renderAuto() {
    var sw = $('auto-switch');
    sw.classList.toggle('is-on', auto.enabled);
    sw.setAttribute('aria-checked', auto.enabled ? 'true' : 'false');
    // Switched on without the timer that starts the unattended run, or without a release key,
    // nothing is checked or installed: the page says so instead of promising updates.
    var idle = auto.enabled && (!!autoReason || !releaseKey);
    text($('auto-sub'), !auto.enabled ? 'Ausgeschaltet — du suchst und installierst selbst.'
      : autoReason ? 'Eingeschaltet, aber ohne Wirkung: kein Dienst für automatische Updates installiert.'
      : !releaseKey ? 'Eingeschaltet, aber ohne Wirkung: ohne Release-Schlüssel wird nichts automatisch eingespielt.'
      : 'Prüft, sichert, spielt ein — und rollt bei Fehlern zurück.');
    $('auto-sub').classList.toggle('hp-text-warn', idle);
    show($('auto-nounits'), auto.enabled && !!autoReason);
    show($('auto-nokey'), auto.enabled && !releaseKey);
    show($('auto-on-part'), auto.enabled);
    show($('auto-off-part'), !auto.enabled);
    var hasWin = !!(auto.from || auto.to);
    show($('chip-any'), !hasWin);
    show($('chip-from'), hasWin);
    show($('chip-to'), hasWin);
    show($('chip-clear'), hasWin);
    text($('chip-from').querySelector('span'), auto.from || '--:--');
    text($('chip-to').querySelector('span'), auto.to || '--:--');
    var hint = $('window-hint');
    hint.classList.remove('hp-text-err', 'hp-text-ok');
    if (hintMsg) { hint.textContent = hintMsg.text; hint.classList.add(hintMsg.err ? 'hp-text-err' : 'hp-text-ok'); }
    else hint.textContent = windowHint();
    var retry = result === 'failed' || result === 'skipped';
    var open = $('manual-open-on');
    open.firstChild.textContent = retry ? 'Manuell erneut versuchen ' : 'Manuell aktualisieren ';
    open.classList.toggle('hp-btn-primary', retry);
  }
  function save() {
    checkResult = null; renderCheck();
    fetch('/api/update/autoconfig', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ enabled: auto.enabled, window_from: auto.from, window_to: auto.to })
    }).then(function (r) { return r.json(); }).then(function (j) {
      clearTimeout(hintTimer);
      if (j && j.error) { hintMsg = { text: j.error, err: true }; renderAuto(); return; }
      hintMsg = { text: 'Gespeichert.', err: false }; renderAuto();
      hintTimer = setTimeout(function () { hintMsg = null; renderAuto(); }, 2200);
    }).catch(function (e) { hintMsg = { text: 'Netzwerkfehler: ' + e.message, err: true }; renderAuto(); });
  }
  $('auto-switch').addEventListener('click', function () { auto.enabled = !auto.enabled; renderAuto(); save(); });

  var picking = null;
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function buildPicker() {
    var hours = $('pick-hours'), minutes = $('pick-minutes');
    for (var h = 0; h < 24; h++) hours.appendChild(pickBtn(pad(h), 'h'));
    for (var m = 0; m < 60; m++) minutes.appendChild(pickBtn(pad(m), 'm'));
  }
  function pickBtn(v, kind) {
    var b = document.createElement('button');
    b.type = 'button'; b.className = 'hp-chip'; b.textContent = v; b.dataset.kind = kind; b.dataset.v = v;
    b.addEventListener('click', function () {
      if (!picking) return;
      var cur = auto[picking] || '00:00';
      auto[picking] = kind === 'h' ? v + cur.slice(2) : cur.slice(0, 3) + v;
      renderAuto(); markPicker(); save();
    });
    return b;
  }
  function markPicker() {
    var cur = picking ? (auto[picking] || '') : '';
    document.querySelectorAll('#time-pick .hp-chip').forEach(function (b) {
      var on = b.dataset.kind === 'h' ? cur.slice(0, 2) === b.dataset.v : cur.slice(3, 5) === b.dataset.v;
      b.classList.toggle('active', on);
    });
  }
  function openPicker(which) {
    picking = picking === which ? null : which;
    show($('time-pick'), !!picking); markPicker();
  }
  buildPicker();
  $('chip-any').addEventListener('click', function () { auto.from = '02:00'; auto.to = '04:00'; renderAuto(); save(); openPicker('from'); });
  $('chip-from').addEventListener('click', function () { openPicker('from'); });
  $('chip-to').addEventListener('click', function () { openPicker('to'); });
  $('chip-clear').addEventListener('click', function () { auto.from = ''; auto.to = ''; picking = null; show($('time-pick'), false); renderAuto(); save(); });

  // ---- check (auto off) ----
  function renderCheck() {
    var btn = $('manual-open-off');
    show($('check-ok'), false); show($('check-err'), false); show(btn, false);
    if (!checkResult) return;
    if (checkResult.error) { text($('check-err'), checkResult.error); show($('check-err'), true); return; }
    if (checkResult.upToDate) {
      // The update tool installs only a release numbered above the installed one: there is
      // nothing to offer.
      text($('check-ok'), 'Alles aktuell — Version ' + (checkResult.current || '') + '.');
    } else {
      show(btn, true);
      btn.textContent = 'Herunterladen & installieren';
      text($('check-ok'), 'Neue Version ' + (checkResult.latest || '') + ' verfügbar (installiert: ' + (checkResult.current || '') + ').');
    }
    show($('check-ok'), true);
  }
  function getJSON(url) {
    return fetch(url, { cache: 'no-store' }).then(function (r) {
      return r.json().then(function (j) { return { ok: r.ok, status: r.status, body: j }; });
    });
  }
  $('check-btn').addEventListener('click', function () {
    var b = $('check-btn'); b.disabled = true; b.textContent = 'Suche …';
    Promise.all([getJSON('/api/update/check'), getJSON('/api/update/preflight').catch(function () { return null; })])
      .then(function (res) { checkResult = res[0].body || { error: 'HTTP ' + res[0].status }; })
      .catch(function (e) { checkResult = { error: 'Netzwerkfehler: ' + e.message }; })
      .then(function () { b.disabled = false; b.textContent = 'Nach Updates suchen'; renderCheck(); });
  });

  // ---- manual dialog ----
  var dlg = $('update-dialog');
  var st = { step: 1, phase: 'idle', log: '', busy: false, explained: false, watching: false };
  var phaseLabels = {
    building: 'Lädt & verifiziert das Binary (Dienst bleibt online) …',
    built: 'Heruntergeladen & verifiziert — bereit. Bitte unten »Jetzt aktivieren« bestätigen.',
    build_failed: 'Vorbereitung fehlgeschlagen — Details im Log. Der laufende Dienst ist unverändert.',
    activating: 'Aktivierung läuft …', done: 'Update aktiv.',
    activate_failed: 'Aktivierung fehlgeschlagen — automatischer Rollback. Log prüfen.'
  };
  var watchLine = '';
  var subs = { 1: 'Schritt 1 von 3 — es wird noch nichts verändert.', 2: 'Schritt 2 von 3 — der Dienst läuft unverändert weiter.', 3: 'Schritt 3 von 3 — der Dienst startet kurz neu.' };
  function renderDialog() {
    document.querySelectorAll('#dlg-steps li').forEach(function (li) {
      var n = +li.dataset.step;
      li.className = n === st.step ? 'is-current' : n < st.step ? 'is-done' : '';
    });
    text($('dlg-sub'), subs[st.step]);
    show($('dlg-check'), st.step === 1);
    var ph = $('dlg-phase');
    var label = (st.phase === 'activating' || st.phase === 'done') && watchLine ? watchLine
      : st.phase === 'activate_failed' && st.untouched ? 'Aktivierung abgebrochen — nichts verändert. Log prüfen.'
      : (phaseLabels[st.phase] || '');
    ph.textContent = st.step === 1 ? '' : label;
    ph.className = 'hp-strong ' + (st.phase === 'built' || st.phase === 'done' ? 'hp-text-ok'
      : /failed$/.test(st.phase) ? 'hp-text-err' : 'hp-text-info');
    show($('dlg-activate'), st.phase === 'built');
    var running = st.phase === 'building' || st.phase === 'activating';
    $('dlg-close').disabled = running; $('dlg-x').disabled = running;
    show($('dlg-wait'), running);
    var log = $('dlg-log'); log.textContent = st.log; log.scrollTop = log.scrollHeight;
  }
  var causes = {
    download: [[/Kein Release-Schlüssel/i, 'Auf diesem System ist kein Release-Schlüssel installiert. Ohne ihn lässt sich keine Signatur prüfen — deshalb wurde nichts heruntergeladen. Der öffentliche Schlüssel des Herausgebers gehört nach /etc/dodi-ve/release-key.pem.'],
      [/Versionsangabe|nicht neuer/i, 'Das Release ist nicht neuer als die installierte Version, oder seine signierte Versionsangabe passt nicht zum Tag. Es wurde bewusst nicht installiert.'],
      [/SIGNATUR UNG|Manipulationsversuch/i, 'Die Signatur des Release passt nicht zum hinterlegten Schlüssel. Das Paket wurde bewusst verworfen.'],
      [/SIGNATUR FEHLT/i, 'Das Release ist nicht signiert. Ohne gültige Signatur wird grundsätzlich nichts installiert.'],
      [/Prüfsumme|checksum/i, 'Die Prüfsumme des geladenen Binaries stimmt nicht — die Übertragung war unvollständig oder fehlerhaft.'],
      [/Konnte aktuelles Release nicht auflösen|nicht erreichbar|curl|resolve/i, 'Die Bezugsquelle war nicht erreichbar (DNS, Firewall oder der Server ist offline).'],
      [/Architektur/i, 'Für die Architektur dieses Systems gibt es kein passendes Release-Paket.']],
    activate: []
  };
  // A failed activation, told from the step that failed. The update tool ends every failed
  // activation with "FEHLER: Aktivierung abgebrochen: <reason>", the reason being the failing
  // step's own message; earlier lines (the restore point names "HAProxy" among what it saves)
  // say nothing about the cause. `swapped` tells whether the new binary was in place.
  var activateSteps = [
    [/^kein heruntergeladenes Update/i, false, 'Es lag kein heruntergeladenes Update bereit — erst Schritt 2 (Herunterladen & prüfen) ausführen.'],
    [/SIGNATUR|Signatur|Manipulationsversuch|Versionsangabe/, false, 'Die erneute Prüfung der Signatur vor dem Einspielen schlug fehl — das heruntergeladene Paket wurde nicht verwendet.'],
    [/^Backup nicht verifizierbar|^Backup fehlgeschlagen/i, false, 'Der Wiederherstellungspunkt ließ sich nicht anlegen oder prüfen — deshalb wurde gar nicht erst getauscht.'],
    [/^Prüfsumme/i, false, 'Die Prüfsumme des zu installierenden Binarys stimmte nicht — es wurde nichts getauscht.'],
    [/^Tausch des Binarys fehlgeschlagen/i, false, 'Das neue Binary ließ sich nicht an seinen Platz bringen — es wurde nichts getauscht.'],
    [/^Neustart fehlgeschlagen/i, true, 'Nach dem Tausch des Binarys ließ sich der Dienst nicht neu starten.'],
    [/^HAProxy Health-Check fehlgeschlagen/i, true, 'Der neue Dienst lief, aber HAProxy war danach nicht mehr in Ordnung (Konfiguration ungültig oder HAProxy gestoppt).'],
    [/^Health-Check fehlgeschlagen/i, true, 'Der Dienst hat sich nach dem Neustart nicht innerhalb der Wartezeit gesund gemeldet.']
  ];
  function activationFailure(log) {
    var lines = (log || '').split('\n'), reason = '', i, m;
    for (i = lines.length - 1; i >= 0 && !reason; i--) {
      m = /FEHLER: Aktivierung abgebrochen: (.*)$/.exec(lines[i]);
      if (m) reason = m[1].trim();
    }
    if (!reason) {
      for (i = lines.length - 1; i >= 0 && !reason; i--) {
        m = /FEHLER: (.*)$/.exec(lines[i]);
        if (m) reason = m[1].trim();
      }
    }
    var out = { reason: reason, cause: '', swapped: null };
    for (i = 0; i < activateSteps.length; i++) {
      if (activateSteps[i][0].test(reason)) { out.swapped = activateSteps[i][1]; out.cause = activateSteps[i][2]; break; }
    }
    // The rollback's own outcome, when it ran.
    out.rolledBack = /Rollback abgeschlossen/.test(log);
    out.rollbackBroken = /FEHLER beim Rollback|Rollback: Health-Check der vorherigen Version fehlgeschlagen/.test(log);
    return out;
  }
  var kinds = {
    check: ['Prüfung nicht möglich', 'Es ließ sich nicht ermitteln, welche Version bereitsteht. Am System wurde nichts verändert.',
      'Die Bezugsquelle ist nicht erreichbar — DNS, Firewall oder der Server antwortet nicht.', 'Netzwerkverbindung zur oben angezeigten Quelle prüfen und den Dialog erneut öffnen.'],
    network: ['Verbindung zur Oberfläche verloren', 'Die Anfrage hat den Dienst nicht erreicht.',
      'Der Dienst startet gerade neu, oder die Netzwerkverbindung wurde unterbrochen.', 'Seite in ein paar Sekunden neu laden und den Stand oben prüfen.'],
    download: ['Herunterladen fehlgeschlagen', 'Das neue Binary wurde NICHT installiert — der laufende Dienst ist unverändert.', '',
      'Erst die Ursache beheben, dann erneut versuchen. Der Dienst läuft in der Zwischenzeit normal weiter.'],
    activate: ['Aktivierung fehlgeschlagen — automatisch zurückgerollt', 'Die neue Version wurde eingespielt, hat den Gesundheits-Check aber nicht bestanden. Das System läuft wieder auf der vorherigen Version.', '',
      'Das vollständige Protokoll unten zeigt den genauen Abbruchpunkt. Diese Version wird vom Automatismus übersprungen, bis eine neuere erscheint.']
  };
  function explain(kind, msg) {
    if (kind === 'step') kind = (st.phase === 'build_failed' || (st.step === 2 && st.phase !== 'activate_failed')) ? 'download' : 'activate';
    var k = kinds[kind], cause = k[2], title = k[0], what = k[1];
    if (kind === 'activate' && st.log) {
      var f = activationFailure(st.log);
      st.untouched = f.swapped === false;
      cause = f.cause || (f.reason ? 'Abbruch: ' + f.reason : (msg || '—'));
      if (!f.reason && msg) {
        title = 'Aktivierung nicht gestartet';
        what = 'Die Aktivierung ließ sich nicht starten — am System wurde nichts verändert.';
      } else if (f.swapped === false) {
        title = 'Aktivierung abgebrochen — nichts verändert';
        what = 'Die neue Version wurde nicht eingespielt. Der Dienst läuft unverändert auf der bisherigen Version.';
      } else if (f.rollbackBroken) {
        title = 'Aktivierung fehlgeschlagen — Rollback unvollständig';
        what = 'Die neue Version wurde zurückgerollt, aber nicht jeder Schritt des Rollbacks gelang. Bitte das Protokoll unten prüfen und den Dienst kontrollieren.';
      } else if (f.swapped === true || f.rolledBack) {
        what = 'Die neue Version wurde eingespielt, ist aber beim Schritt unten gescheitert. Das System läuft wieder auf der vorherigen Version.';
      }
    } else if (!cause) {
      cause = '—';
      var list = causes[kind];
      for (var i = 0; i < list.length; i++) { if (list[i][0].test(st.log)) { cause = list[i][1]; break; } }
    }
    text($('fail-title'), title); text($('fail-what'), what); text($('fail-cause'), cause);
    renderDialog();
    var full = msg || '';
    if (st.log) full += '\n\n' + st.log.slice(-2000);
    text($('fail-msg'), full); text($('fail-next'), k[3]);
    $('fail-retry').dataset.kind = kind;
    show($('dlg-fail'), true);
  }
  function readLog() {
    return getJSON('/api/update/log').then(function (r) {
      var j = r.body || {};
      if (!r.ok) throw new Error(j.error || ('HTTP ' + r.status));
      st.log = j.log || ''; var before = st.phase; st.phase = j.phase || 'idle';
      if (st.phase !== before && /failed$/.test(st.phase) && !st.explained) { st.explained = true; explain('step', st.phase); }
      renderDialog();
      return j;
    });
  }
  function poll() {
    if (st.phase !== 'building' && st.phase !== 'activating') return;
    readLog().then(function () {
      if (st.phase === 'activating') startWatch();
      else if (st.phase === 'building') setTimeout(poll, 700);
    }).catch(function () { setTimeout(poll, 700); });
  }
  function startWatch() {
    if (st.watching) return;
    st.watching = true; st.step = 3;
    var tries = 0;
    (function tick() {
      tries++;
      watchLine = 'Dienst startet neu … (' + tries + ')'; renderDialog();
      if (tries > 120) { watchLine = 'Zeitüberschreitung — bitte das Log prüfen.'; renderDialog(); return; }
      getJSON('/api/update/check').then(function (r) {
        if (r.ok && r.body && r.body.current && r.body.current !== commit8) {
          var cur = r.body.current;
          return readLog().catch(function () {}).then(function () {
            st.phase = 'done';
            var left = 6;
            (function count() {
              watchLine = 'Update aktiv (' + cur + ') — Seite lädt in ' + left + 's neu …'; renderDialog();
              if (left-- <= 0) { location.reload(); return; }
              setTimeout(count, 1000);
            })();
          });
        }
        // Still the old build: the tool may have given up and rolled back. Its log then ends
        // the watch with the explanation of the step that failed.
        return readLog().then(function () {
          if (st.phase === 'activate_failed') { st.watching = false; watchLine = ''; renderDialog(); return; }
          setTimeout(tick, 1500);
        }, function () { setTimeout(tick, 1500); });
      }).catch(function () { setTimeout(tick, 1500); });
    })();
  }
  function post(url) {
    return fetch(url, { method: 'POST' }).then(function (r) {
      return r.json().then(function (j) { return { ok: r.ok, body: j }; }, function () { return { ok: false, body: { error: 'HTTP ' + r.status } }; });
    });
  }
  function download() {
    show($('dlg-fail'), false); st.explained = false; st.step = 2; st.phase = 'building'; renderDialog();
    post('/api/update/run').then(function (r) {
      if (!r.ok || r.body.error) { st.phase = 'idle'; explain('download', r.body.error); renderDialog(); return; }
      st.phase = 'building'; poll();
    }).catch(function (e) { explain('network', e.message); });
  }
  function activate() {
    show($('dlg-fail'), false); st.explained = false; st.step = 3;
    post('/api/update/activate').then(function (r) {
      if (!r.ok || r.body.error) { explain('activate', r.body.error); renderDialog(); return; }
      st.phase = 'activating'; renderDialog(); startWatch();
    }).catch(function (e) { explain('network', e.message); });
  }
  function runCheck() {
    show($('dlg-checking'), true); show($('dlg-versions'), false); show($('dlg-uptodate'), false); show($('dlg-notready'), false);
    var dl = $('dlg-download'); dl.disabled = true;
    Promise.all([getJSON('/api/update/check'), getJSON('/api/update/preflight')]).then(function (res) {
      var c = res[0].body || {}, p = res[1].body || {};
      show($('dlg-checking'), false);
      if (!res[0].ok || c.error) { explain('check', c.error || ('HTTP ' + res[0].status)); return; }
      text($('dlg-current'), c.current || ''); text($('dlg-latest'), c.latest || '');
      $('dlg-latest').classList.toggle('hp-text-ok', !c.upToDate);
      show($('dlg-versions'), true); show($('dlg-uptodate'), !!c.upToDate);
      if (p.ready === false) { show($('dlg-notready'), true); show($('dlg-notrigger'), p.triggerReady === false); show($('dlg-nokey'), p.releaseKey === false); }
      dl.disabled = p.ready === false || !!c.upToDate;
    }).catch(function (e) { show($('dlg-checking'), false); explain('network', e.message); });
  }
  function openDialog() {
    show($('dlg-fail'), false);
    if (st.phase === 'building' || st.phase === 'built') { st.step = 2; poll(); }
    else if (st.phase === 'activating') { st.step = 3; startWatch(); }
    else { st.step = 1; st.log = ''; runCheck(); }
    renderDialog();
    if (!dlg.open) dlg.showModal();
  }
  dlg.addEventListener('cancel', function (e) { if (st.phase === 'building' || st.phase === 'activating') e.preventDefault(); });
  $('dlg-close').addEventListener('click', function () { dlg.close(); });
  $('dlg-x').addEventListener('click', function () { dlg.close(); });
  $('dlg-download').addEventListener('click', download);
  $('dlg-activate').addEventListener('click', activate);
  $('fail-retry').addEventListener('click', function () {
    if (st.step === 3 || st.phase === 'activate_failed') activate(); else download();
  });
  $('manual-open-on').addEventListener('click', openDialog);
  $('manual-open-off').addEventListener('click', openDialog);

  renderAuto();
  // The phase at page load: resume a running step.
  getJSON('/api/update/log').then(function (r) {
    var j = r.body || {};
    st.phase = j.phase || 'idle';
    if (st.phase === 'building' || st.phase === 'built') { st.log = j.log || ''; openDialog(); }
    else if (st.phase === 'activating') { st.log = j.log || ''; openDialog(); }
    else { st.phase = 'idle'; st.log = ''; }
  }).catch(function () {});
})();
