#include "store/migrations.h"

#include <sqlite3.h>

#include <algorithm>

#include "log/log.h"
#include "store/guide_texts.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

namespace {

namespace g = guidetext;

// An SQL string literal.
std::string L(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "''";
    else
      out.push_back(c);
  }
  out += "'";
  return out;
}

std::vector<Migration> Build() {
  std::vector<Migration> m;
  auto add = [&](int v, std::string name, std::string sql) {
    m.push_back(Migration{v, std::move(name), std::move(sql)});
  };

  add(1, "initial schema", R"(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  totp_secret TEXT NOT NULL DEFAULT '',
  totp_enabled INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS sessions (
  token TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  two_fa_verified INTEGER NOT NULL DEFAULT 0,
  expires_at DATETIME NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS proxy_hosts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  hostnames TEXT NOT NULL DEFAULT '[]',
  mode TEXT NOT NULL DEFAULT 'http',
  is_active INTEGER NOT NULL DEFAULT 1,
  listen_address TEXT NOT NULL DEFAULT '*',
  listen_port INTEGER NOT NULL DEFAULT 80,
  force_https INTEGER NOT NULL DEFAULT 0,
  tls_termination INTEGER NOT NULL DEFAULT 0,
  certificate_path TEXT NOT NULL DEFAULT '',
  balance_algorithm TEXT NOT NULL DEFAULT 'roundrobin',
  description TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS proxy_backends (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  proxy_host_id INTEGER NOT NULL REFERENCES proxy_hosts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  address TEXT NOT NULL,
  port INTEGER NOT NULL,
  is_backup INTEGER NOT NULL DEFAULT 0,
  is_active INTEGER NOT NULL DEFAULT 1,
  use_ssl INTEGER NOT NULL DEFAULT 0,
  ssl_verify INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_backends_host ON proxy_backends(proxy_host_id);
CREATE TABLE IF NOT EXISTS certificates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain TEXT NOT NULL UNIQUE,
  type TEXT NOT NULL DEFAULT 'self-signed',
  status TEXT NOT NULL DEFAULT 'active',
  path TEXT NOT NULL DEFAULT '',
  expires_at DATETIME,
  last_renewed_at DATETIME,
  error_message TEXT NOT NULL DEFAULT '',
  validation_method TEXT NOT NULL DEFAULT 'http',
  dns_provider TEXT NOT NULL DEFAULT '',
  dns_credentials TEXT NOT NULL DEFAULT '{}',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS performance_metrics (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  connections INTEGER NOT NULL DEFAULT 0,
  bytes_in INTEGER NOT NULL DEFAULT 0,
  bytes_out INTEGER NOT NULL DEFAULT 0,
  requests_per_sec INTEGER NOT NULL DEFAULT 0,
  cpu_usage REAL NOT NULL DEFAULT 0,
  ram_usage REAL NOT NULL DEFAULT 0,
  disk_usage REAL NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_metrics_created ON performance_metrics(created_at);
)");

  add(2, "proxy_hosts.ntlm_passthrough",
      "ALTER TABLE proxy_hosts ADD COLUMN ntlm_passthrough INTEGER NOT NULL DEFAULT 0;");

  add(3, "users.role + activity_log", R"(
ALTER TABLE users ADD COLUMN role TEXT NOT NULL DEFAULT 'admin';
CREATE TABLE IF NOT EXISTS activity_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  username TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_activity_created ON activity_log(created_at);
CREATE INDEX IF NOT EXISTS idx_activity_user ON activity_log(user_id);
)");

  add(4, "settings",
      std::string(R"(
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT '',
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT OR IGNORE INTO settings (key, value) VALUES
  ('le_email', )") +
          L(kPlaceholderAdminEmail) + R"(),
  ('le_ca_server', 'letsencrypt'),
  ('le_key_type', 'ec-256'),
  ('le_auto_renew', 'true'),
  ('le_renew_days', '30'),
  ('le_account_registered_for', '');
)");

  add(5, "backend_health_history", R"(
CREATE TABLE IF NOT EXISTS backend_health_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  proxy_name TEXT NOT NULL,
  state TEXT NOT NULL,
  up_count INTEGER NOT NULL DEFAULT 0,
  total_count INTEGER NOT NULL DEFAULT 0,
  recorded_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_bhh_proxy_time ON backend_health_history(proxy_name, recorded_at);
CREATE INDEX IF NOT EXISTS idx_bhh_time ON backend_health_history(recorded_at);
)");

  add(6, "ip-acl and mtls client certs", R"(
ALTER TABLE proxy_hosts ADD COLUMN allowed_cidrs TEXT NOT NULL DEFAULT '[]';
ALTER TABLE proxy_hosts ADD COLUMN mtls_enabled INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS proxy_client_certs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  proxy_host_id INTEGER NOT NULL REFERENCES proxy_hosts(id) ON DELETE CASCADE,
  label TEXT NOT NULL DEFAULT '',
  serial TEXT NOT NULL DEFAULT '',
  fingerprint TEXT NOT NULL DEFAULT '',
  revoked INTEGER NOT NULL DEFAULT 0,
  expires_at DATETIME,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_pcc_host ON proxy_client_certs(proxy_host_id);
CREATE TABLE IF NOT EXISTS cert_download_tokens (
  token TEXT PRIMARY KEY,
  proxy_host_id INTEGER NOT NULL REFERENCES proxy_hosts(id) ON DELETE CASCADE,
  client_cert_id INTEGER NOT NULL,
  p12_data BLOB NOT NULL,
  p12_password TEXT NOT NULL DEFAULT '',
  expires_at DATETIME NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)");

  add(7, "access_logic",
      "ALTER TABLE proxy_hosts ADD COLUMN access_logic TEXT NOT NULL DEFAULT 'and';");

  add(8, "proxy_backends.max_conn",
      "ALTER TABLE proxy_backends ADD COLUMN max_conn INTEGER NOT NULL DEFAULT 0;");

  add(9, "global client certs", R"(
CREATE TABLE IF NOT EXISTS client_certs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  label TEXT NOT NULL DEFAULT '',
  serial TEXT NOT NULL UNIQUE,
  fingerprint TEXT NOT NULL DEFAULT '',
  revoked INTEGER NOT NULL DEFAULT 0,
  expires_at DATETIME,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS proxy_host_clients (
  proxy_host_id INTEGER NOT NULL REFERENCES proxy_hosts(id) ON DELETE CASCADE,
  client_cert_id INTEGER NOT NULL REFERENCES client_certs(id) ON DELETE CASCADE,
  PRIMARY KEY (proxy_host_id, client_cert_id)
);
CREATE INDEX IF NOT EXISTS idx_phc_client ON proxy_host_clients(client_cert_id);
DROP TABLE IF EXISTS cert_download_tokens;
CREATE TABLE IF NOT EXISTS cert_download_tokens (
  token TEXT PRIMARY KEY,
  proxy_host_id INTEGER NOT NULL DEFAULT 0,
  client_cert_id INTEGER NOT NULL,
  p12_data BLOB NOT NULL,
  p12_password TEXT NOT NULL DEFAULT '',
  expires_at DATETIME NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)");

  add(10, "per-host custom config + upload limit", R"(
ALTER TABLE proxy_hosts ADD COLUMN custom_config TEXT NOT NULL DEFAULT '';
ALTER TABLE proxy_hosts ADD COLUMN max_upload_mb INTEGER NOT NULL DEFAULT 0;
)");

  add(11, "per-host health check", R"(
ALTER TABLE proxy_hosts ADD COLUMN health_check_type TEXT NOT NULL DEFAULT 'tcp';
ALTER TABLE proxy_hosts ADD COLUMN health_check_path TEXT NOT NULL DEFAULT '/';
ALTER TABLE proxy_hosts ADD COLUMN health_check_expect TEXT NOT NULL DEFAULT '200-499';
)");

  add(12, "session client metadata", R"(
ALTER TABLE sessions ADD COLUMN ip TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN user_agent TEXT NOT NULL DEFAULT '';
)");

  add(13, "webauthn passkeys", R"(
CREATE TABLE IF NOT EXISTS webauthn_credentials (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  credential_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT 'Passkey',
  data TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_used_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_webauthn_user ON webauthn_credentials(user_id);
)");

  add(14, "client cert usage tracking", R"(
CREATE TABLE IF NOT EXISTS client_cert_usage (
  serial TEXT PRIMARY KEY,
  last_seen DATETIME NOT NULL,
  last_src_ip TEXT NOT NULL DEFAULT '',
  last_host TEXT NOT NULL DEFAULT '',
  last_verify INTEGER NOT NULL DEFAULT 0,
  last_status INTEGER NOT NULL DEFAULT 0,
  seen_count INTEGER NOT NULL DEFAULT 0
);
)");

  add(15, "per-host websocket support",
      "ALTER TABLE proxy_hosts ADD COLUMN websocket_enabled INTEGER NOT NULL DEFAULT 1;");

  add(16, "client identity storage + EAS profile fields", R"(
ALTER TABLE client_certs ADD COLUMN cert_pem TEXT NOT NULL DEFAULT '';
ALTER TABLE client_certs ADD COLUMN key_pem_enc TEXT NOT NULL DEFAULT '';
ALTER TABLE client_certs ADD COLUMN eas_host TEXT NOT NULL DEFAULT '';
ALTER TABLE client_certs ADD COLUMN eas_domain TEXT NOT NULL DEFAULT '';
ALTER TABLE client_certs ADD COLUMN eas_email TEXT NOT NULL DEFAULT '';
ALTER TABLE client_certs ADD COLUMN eas_user TEXT NOT NULL DEFAULT '';
ALTER TABLE client_certs ADD COLUMN eas_profile_name TEXT NOT NULL DEFAULT '';
)");

  add(17, "download token kind (p12 | mobileconfig)",
      "ALTER TABLE cert_download_tokens ADD COLUMN kind TEXT NOT NULL DEFAULT 'p12';");

  add(18, "per-host forwarded/HTTPS-offload headers (mixed-content fix)",
      "ALTER TABLE proxy_hosts ADD COLUMN forwarded_headers INTEGER NOT NULL DEFAULT 0;");

  add(19, "smtp mode: per-host mail certificate",
      "ALTER TABLE proxy_hosts ADD COLUMN mail_cert_path TEXT NOT NULL DEFAULT '';");

  add(20, "smtp mode: send PROXY protocol to backend",
      "ALTER TABLE proxy_hosts ADD COLUMN mail_send_proxy INTEGER NOT NULL DEFAULT 0;");

  add(21, "users.totp_last_step (TOTP replay guard)",
      "ALTER TABLE users ADD COLUMN totp_last_step INTEGER NOT NULL DEFAULT 0;");

  add(22, "fail2ban-style IP banning", R"(
CREATE TABLE IF NOT EXISTS banned_ips (
  ip TEXT PRIMARY KEY,
  reason TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'manual',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  expires_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_banned_ips_expires ON banned_ips(expires_at);
CREATE TABLE IF NOT EXISTS ban_allowlist (
  cidr TEXT PRIMARY KEY,
  note TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT OR IGNORE INTO settings (key, value) VALUES
  ('ban_enabled', 'false'),
  ('ban_threshold', '20'),
  ('ban_window_seconds', '60'),
  ('ban_duration_minutes', '60');
)");

  add(23, "real-time alerting (channels, rules, events, state)", R"(
CREATE TABLE IF NOT EXISTS alert_channels (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  config TEXT NOT NULL DEFAULT '{}',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS alert_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_key TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'firing',
  severity TEXT NOT NULL DEFAULT 'warning',
  title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_alert_events_created ON alert_events(created_at);
CREATE TABLE IF NOT EXISTS alert_state (
  rule_key TEXT PRIMARY KEY,
  active INTEGER NOT NULL DEFAULT 0,
  since DATETIME,
  last_fired DATETIME,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT OR IGNORE INTO settings (key, value) VALUES
  ('alert_backend_down_enabled', 'false'),
  ('alert_cert_expiry_enabled', 'false'),
  ('alert_cert_expiry_days', '14'),
  ('alert_cert_renew_enabled', 'false'),
  ('alert_cpu_enabled', 'false'),
  ('alert_cpu_threshold', '90'),
  ('alert_ram_enabled', 'false'),
  ('alert_ram_threshold', '90'),
  ('alert_disk_enabled', 'false'),
  ('alert_disk_threshold', '90'),
  ('alert_sustain_seconds', '120'),
  ('alert_cooldown_minutes', '30');
)");

  add(24, "fail2ban event log (reaction time + why-banned breakdown)", R"(
CREATE TABLE IF NOT EXISTS ban_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ip TEXT NOT NULL,
  banned_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  source TEXT NOT NULL DEFAULT 'auto',
  reason TEXT NOT NULL DEFAULT '',
  bad_count INTEGER NOT NULL DEFAULT 0,
  threshold INTEGER NOT NULL DEFAULT 0,
  window_seconds INTEGER NOT NULL DEFAULT 0,
  reaction_ms INTEGER NOT NULL DEFAULT 0,
  top_host TEXT NOT NULL DEFAULT '',
  direct_ip INTEGER NOT NULL DEFAULT 0,
  host_breakdown TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_ban_events_banned_at ON ban_events(banned_at DESC);
)");

  add(25, "geo-blocking (country blocklist + per-country request stats)", R"(
CREATE TABLE IF NOT EXISTS geo_blocked_countries (
  country_code TEXT PRIMARY KEY,
  note TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS geo_request_stats (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  country_code TEXT NOT NULL,
  request_count INTEGER NOT NULL DEFAULT 0,
  blocked_count INTEGER NOT NULL DEFAULT 0,
  recorded_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_geo_stats_time ON geo_request_stats(recorded_at);
CREATE INDEX IF NOT EXISTS idx_geo_stats_cc_time ON geo_request_stats(country_code, recorded_at);
INSERT OR IGNORE INTO settings (key, value) VALUES
  ('geo_enabled', 'false'),
  ('geo_data_updated_at', ''),
  ('geo_refresh_days', '30');
)");

  add(26, "persistent login rate-limiter", R"(
CREATE TABLE IF NOT EXISTS login_attempts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  attempt_key TEXT NOT NULL,
  attempted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_login_attempts_key_time ON login_attempts(attempt_key, attempted_at);
)");

  // A saved threshold is deliberately left alone; only the new ratio key is seeded.
  add(27, "fail2ban: bad-request ratio gate + safer defaults",
      "INSERT OR IGNORE INTO settings (key, value) VALUES ('ban_min_ratio', '60');");

  add(28, "per-host static-asset response cache toggle",
      "ALTER TABLE proxy_hosts ADD COLUMN cache_enabled INTEGER NOT NULL DEFAULT 0;");

  add(29, "per-host immutable-asset caching toggle",
      "ALTER TABLE proxy_hosts ADD COLUMN cache_immutable INTEGER NOT NULL DEFAULT 0;");

  add(30, "threat-intel IP blocklists", R"(
CREATE TABLE IF NOT EXISTS blocklist_sources (
  feed_id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0,
  entry_count INTEGER NOT NULL DEFAULT 0,
  updated_at DATETIME,
  last_error TEXT
);
CREATE TABLE IF NOT EXISTS blocklist_hits (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ip TEXT NOT NULL,
  feed_id TEXT NOT NULL,
  host TEXT NOT NULL DEFAULT '',
  hits INTEGER NOT NULL DEFAULT 1,
  blocked INTEGER NOT NULL DEFAULT 0,
  recorded_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_blocklist_hits_time ON blocklist_hits(recorded_at);
INSERT OR IGNORE INTO settings (key, value) VALUES
  ('blocklist_enforce', 'false'),
  ('blocklist_refresh_hours', '24');
)");

  add(31, "retire smtp proxy mode (fold into tcp)",
      "UPDATE proxy_hosts SET mode = 'tcp' WHERE mode = 'smtp';");

  add(32, "device certificates for mobile clients", R"(
CREATE TABLE IF NOT EXISTS device_certs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  label TEXT NOT NULL,
  platform TEXT NOT NULL DEFAULT 'ios',
  serial TEXT NOT NULL UNIQUE,
  fingerprint TEXT NOT NULL,
  cert_pem TEXT NOT NULL,
  not_after DATETIME NOT NULL,
  revoked_at DATETIME,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_seen DATETIME,
  last_src_ip TEXT NOT NULL DEFAULT '',
  last_host TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS device_cert_hosts (
  device_cert_id INTEGER NOT NULL REFERENCES device_certs(id) ON DELETE CASCADE,
  proxy_host_id INTEGER NOT NULL REFERENCES proxy_hosts(id) ON DELETE CASCADE,
  PRIMARY KEY (device_cert_id, proxy_host_id)
);
CREATE INDEX IF NOT EXISTS idx_dch_host ON device_cert_hosts(proxy_host_id);
CREATE TABLE IF NOT EXISTS device_enrollments (
  token TEXT PRIMARY KEY,
  device_cert_id INTEGER NOT NULL REFERENCES device_certs(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  payload_enc BLOB NOT NULL,
  password_enc TEXT NOT NULL DEFAULT '',
  expires_at DATETIME NOT NULL,
  claimed_at DATETIME,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_de_cert ON device_enrollments(device_cert_id);
ALTER TABLE proxy_hosts ADD COLUMN device_cert_access INTEGER NOT NULL DEFAULT 0;
)");

  add(33, "bind an enrollment package to the first device that opens it", R"(
ALTER TABLE device_enrollments ADD COLUMN bound_to TEXT NOT NULL DEFAULT '';
ALTER TABLE device_enrollments ADD COLUMN bound_at DATETIME;
ALTER TABLE device_enrollments ADD COLUMN bound_agent TEXT NOT NULL DEFAULT '';
ALTER TABLE device_enrollments ADD COLUMN bound_ip TEXT NOT NULL DEFAULT '';
)");

  add(34, "hosts that admit every new device",
      "ALTER TABLE proxy_hosts ADD COLUMN device_cert_auto INTEGER NOT NULL DEFAULT 0;");

  add(35, "hosts that refuse a client-supplied X-Forwarded-For",
      "ALTER TABLE proxy_hosts ADD COLUMN forwarded_for_overwrite INTEGER NOT NULL DEFAULT 0;");

  add(36, "mail account details for the iOS configuration profile", R"(
ALTER TABLE device_certs ADD COLUMN eas_host TEXT NOT NULL DEFAULT '';
ALTER TABLE device_certs ADD COLUMN eas_email TEXT NOT NULL DEFAULT '';
ALTER TABLE device_certs ADD COLUMN eas_user TEXT NOT NULL DEFAULT '';
ALTER TABLE device_certs ADD COLUMN eas_domain TEXT NOT NULL DEFAULT '';
)");

  add(37, "devices that are paused rather than revoked",
      "ALTER TABLE device_certs ADD COLUMN paused_at DATETIME;");

  add(38, "hand a setup from the desktop to the phone", R"(
ALTER TABLE device_enrollments ADD COLUMN parent_token TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_enroll_parent ON device_enrollments(parent_token);
)");

  add(39, "per-day traffic of a device certificate", R"(
CREATE TABLE IF NOT EXISTS device_cert_usage (
  device_cert_id INTEGER NOT NULL REFERENCES device_certs(id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  requests INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (device_cert_id, day)
);
CREATE INDEX IF NOT EXISTS idx_usage_day ON device_cert_usage(day);
)");

  add(40, "retire alert channels that are no longer manageable",
      "UPDATE alert_channels SET enabled = 0 WHERE name <> 'E-Mail (Alarme)';");

  add(41, "persons own devices", R"(
CREATE TABLE IF NOT EXISTS persons (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  display_name TEXT NOT NULL,
  mail TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'manual',
  ext_id TEXT NOT NULL DEFAULT '',
  upn TEXT NOT NULL DEFAULT '',
  eas_user TEXT NOT NULL DEFAULT '',
  eas_domain TEXT NOT NULL DEFAULT '',
  dir_status TEXT NOT NULL DEFAULT 'active',
  dir_changed_at DATETIME,
  last_synced_at DATETIME,
  rollout INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_persons_src_ext ON persons(source, ext_id) WHERE ext_id <> '';
CREATE TABLE IF NOT EXISTS person_hosts (
  person_id INTEGER NOT NULL REFERENCES persons(id) ON DELETE CASCADE,
  proxy_host_id INTEGER NOT NULL REFERENCES proxy_hosts(id) ON DELETE CASCADE,
  PRIMARY KEY (person_id, proxy_host_id)
);
CREATE INDEX IF NOT EXISTS idx_ph_host ON person_hosts(proxy_host_id);
ALTER TABLE device_certs ADD COLUMN person_id INTEGER REFERENCES persons(id);
INSERT OR IGNORE INTO persons (display_name, mail, source, ext_id, eas_user, eas_domain, created_at)
  SELECT label, eas_email, 'import', 'device:' || id, eas_user, eas_domain, created_at
  FROM device_certs WHERE person_id IS NULL;
UPDATE device_certs SET person_id = (
    SELECT p.id FROM persons p WHERE p.source = 'import' AND p.ext_id = 'device:' || device_certs.id)
  WHERE person_id IS NULL;
)");

  add(42, "assignment moves up to the person", R"(
INSERT OR IGNORE INTO person_hosts (person_id, proxy_host_id)
  SELECT d.person_id, h.proxy_host_id FROM device_cert_hosts h
  JOIN device_certs d ON d.id = h.device_cert_id
  WHERE d.person_id IS NOT NULL;
)");

  add(43, "one-time tokens for the directory setup script", R"(
CREATE TABLE IF NOT EXISTS ldap_setup_tokens (
  token TEXT PRIMARY KEY,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  created_by TEXT NOT NULL DEFAULT '',
  expires_at DATETIME NOT NULL,
  used_at DATETIME,
  used_ip TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_lst_expires ON ldap_setup_tokens(expires_at);
)");

  add(44, "the rollout queue", R"(
CREATE TABLE IF NOT EXISTS person_rollout_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  person_id INTEGER NOT NULL REFERENCES persons(id) ON DELETE CASCADE,
  platform TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  run_after DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_rollout_open ON person_rollout_queue(person_id, platform) WHERE state = 'queued';
CREATE INDEX IF NOT EXISTS idx_rollout_run ON person_rollout_queue(state, run_after);
)");

  add(45, "usage per host, and an event trail for the timeline", R"(
CREATE TABLE IF NOT EXISTS device_cert_usage_new (
  device_cert_id INTEGER NOT NULL REFERENCES device_certs(id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  host TEXT NOT NULL DEFAULT '',
  requests INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (device_cert_id, day, host)
);
INSERT OR IGNORE INTO device_cert_usage_new (device_cert_id, day, host, requests, bytes)
  SELECT device_cert_id, day, '', requests, bytes FROM device_cert_usage;
DROP TABLE device_cert_usage;
ALTER TABLE device_cert_usage_new RENAME TO device_cert_usage;
CREATE INDEX IF NOT EXISTS idx_usage_day ON device_cert_usage(day);
CREATE TABLE IF NOT EXISTS device_cert_events (
  device_cert_id INTEGER NOT NULL REFERENCES device_certs(id) ON DELETE CASCADE,
  seen_at DATETIME NOT NULL,
  host TEXT NOT NULL DEFAULT '',
  src_ip TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_dce_cert_time ON device_cert_events(device_cert_id, seen_at);
CREATE INDEX IF NOT EXISTS idx_dce_time ON device_cert_events(seen_at);
CREATE INDEX IF NOT EXISTS idx_activity_created ON activity_log(created_at);
)");

  add(46, "remember that a package was fetched", R"(
ALTER TABLE device_certs ADD COLUMN provisioned_at DATETIME;
UPDATE device_certs SET provisioned_at = COALESCE(last_seen,
    (SELECT MAX(e.claimed_at) FROM device_enrollments e WHERE e.device_cert_id = device_certs.id))
  WHERE provisioned_at IS NULL;
)");

  add(47, "a device may have hosts of its own", R"(
ALTER TABLE device_certs ADD COLUMN host_override INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS device_hosts (
  device_cert_id INTEGER NOT NULL REFERENCES device_certs(id) ON DELETE CASCADE,
  proxy_host_id INTEGER NOT NULL REFERENCES proxy_hosts(id) ON DELETE CASCADE,
  PRIMARY KEY (device_cert_id, proxy_host_id)
);
CREATE INDEX IF NOT EXISTS idx_dh_host ON device_hosts(proxy_host_id);
)");

  add(48, "every device carries its own list of hosts", R"(
INSERT OR IGNORE INTO device_hosts (device_cert_id, proxy_host_id)
  SELECT d.id, ph.proxy_host_id FROM device_certs d
  JOIN person_hosts ph ON ph.person_id = d.person_id
  WHERE d.host_override = 0;
)");

  add(49, "mail profiles per person", R"(
CREATE TABLE IF NOT EXISTS person_mail_profiles (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  person_id INTEGER NOT NULL REFERENCES persons(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  proxy_host_id INTEGER REFERENCES proxy_hosts(id) ON DELETE SET NULL,
  mail TEXT NOT NULL DEFAULT '',
  eas_user TEXT NOT NULL DEFAULT '',
  eas_domain TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'manual',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_pmp_person ON person_mail_profiles(person_id);
ALTER TABLE device_certs ADD COLUMN mail_profile_id INTEGER REFERENCES person_mail_profiles(id) ON DELETE SET NULL;
)");

  add(50, "guides: editable public how-tos",
      R"(
CREATE TABLE IF NOT EXISTS guides (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  slug TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  platform TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT INTO guides (slug, title, platform, body)
  SELECT 'android-nine', )" +
          L(g::kAndroidNineTitle) + ", 'android', " + L(g::kAndroidNineBody) + R"(
  WHERE NOT EXISTS (SELECT 1 FROM guides);
)");

  add(51, "guides: iOS and Windows how-tos",
      "INSERT INTO guides (slug, title, platform, body)\n  SELECT 'ios-iphone', " +
          L(g::kIOSTitle) + ", 'ios', " + L(g::kIOSBody) +
          "\n  WHERE NOT EXISTS (SELECT 1 FROM guides WHERE slug = 'ios-iphone' OR platform = "
          "'ios');\n"
          "INSERT INTO guides (slug, title, platform, body)\n  SELECT 'windows-outlook', " +
          L(g::kWindowsTitle) + ", 'windows', " + L(g::kWindowsBodyFirst) +
          "\n  WHERE NOT EXISTS (SELECT 1 FROM guides WHERE slug = 'windows-outlook' OR platform = "
          "'windows');\n");

  add(52, "rollout: one mail per person, password on demand", R"(
ALTER TABLE device_enrollments ADD COLUMN via_rollout INTEGER NOT NULL DEFAULT 0;
ALTER TABLE device_enrollments ADD COLUMN pw_mailed_at DATETIME;
DELETE FROM person_rollout_queue WHERE state = 'queued' AND id NOT IN (
  SELECT MIN(id) FROM person_rollout_queue WHERE state = 'queued' GROUP BY person_id);
UPDATE person_rollout_queue SET platform = 'bundle' WHERE state = 'queued';
)");

  add(53, "proxy hosts: per-host server timeout",
      "ALTER TABLE proxy_hosts ADD COLUMN server_timeout_seconds INTEGER NOT NULL DEFAULT 0;");

  add(55, "audit log: structured before/after for updates",
      "ALTER TABLE activity_log ADD COLUMN changes TEXT NOT NULL DEFAULT '';");

  add(56, "proxy hosts: per-host queue timeout",
      "ALTER TABLE proxy_hosts ADD COLUMN queue_timeout_seconds INTEGER NOT NULL DEFAULT 0;");

  add(57, "guides: windows — root CA step",
      "UPDATE guides SET body = " + L(g::kWindowsBody) +
          "\n  WHERE slug = 'windows-outlook'"
          " AND instr(body, 'Die übrigen Optionen unverändert lassen.') > 0"
          " AND instr(body, 'Stammzertifizierungsstellen') = 0;\n");

  add(59, "proxy hosts: Sicherheitskopfzeilen und HSTS je Host", R"(
ALTER TABLE proxy_hosts ADD COLUMN security_headers INTEGER NOT NULL DEFAULT 0;
ALTER TABLE proxy_hosts ADD COLUMN hsts_days INTEGER NOT NULL DEFAULT 0;
)");

  add(60, "Geraete: falsch als Anderes abgelegte Windows-Geraete richtigstellen",
      "UPDATE device_certs SET platform = 'windows' WHERE platform = 'other' AND substr(label, 1, "
      "7) = "
      "'Windows';");

  add(61, "Proxy-Hosts: heute wirksame Pruefart festschreiben", R"(
UPDATE proxy_hosts SET health_check_type = 'tcp'
  WHERE mode = 'http' AND health_check_type = 'http'
    AND (health_check_path = '/' OR health_check_path = '')
    AND (SELECT COUNT(*) FROM proxy_backends b WHERE b.proxy_host_id = proxy_hosts.id AND b.is_active = 1) < 2;
)");

  add(62, "Alarm: Sturm abgebrochener TLS-Aushandlungen", R"(
INSERT OR IGNORE INTO settings (key, value) VALUES
  ('alert_handshake_enabled', 'false'),
  ('alert_handshake_threshold', '600');
)");

  {
    std::string s = R"(
ALTER TABLE guides ADD COLUMN title_en TEXT NOT NULL DEFAULT '';
ALTER TABLE guides ADD COLUMN body_en TEXT NOT NULL DEFAULT '';
ALTER TABLE guides ADD COLUMN title_zh TEXT NOT NULL DEFAULT '';
ALTER TABLE guides ADD COLUMN body_zh TEXT NOT NULL DEFAULT '';
)";
    auto fill = [&](const char* slug, const char* title, const char* ten, const char* ben,
                    const char* tzh, const char* bzh) {
      s += "UPDATE guides SET title_en = " + L(ten) + ", body_en = " + L(ben) +
           ", title_zh = " + L(tzh) + ", body_zh = " + L(bzh) + "\n  WHERE slug = " + L(slug) +
           " AND title = " + L(title) + " AND updated_at = created_at;\n";
    };
    fill("android-nine", g::kAndroidNineTitle, g::kAndroidNineTitleEN, g::kAndroidNineBodyEN,
         g::kAndroidNineTitleZH, g::kAndroidNineBodyZH);
    fill("ios-iphone", g::kIOSTitle, g::kIOSTitleEN, g::kIOSBodyEN, g::kIOSTitleZH,
         g::kIOSBodyZHFirst);
    fill("windows-outlook", g::kWindowsTitle, g::kWindowsTitleEN, g::kWindowsBodyEN,
         g::kWindowsTitleZH, g::kWindowsBodyZH);
    add(63, "Anleitungen: englische und chinesische Fassung", s);
  }

  add(64, "Mails in der Sprache der Person; chinesische iPhone-Anleitung ueberarbeitet",
      "ALTER TABLE person_rollout_queue ADD COLUMN lang TEXT NOT NULL DEFAULT 'de';\n"
      "ALTER TABLE device_enrollments ADD COLUMN mail_lang TEXT NOT NULL DEFAULT 'de';\n"
      "UPDATE guides SET body_zh = " +
          L(g::kIOSBodyZH) +
          "\n  WHERE slug = 'ios-iphone' AND body_zh = " + L(g::kIOSBodyZHFirst) + ";\n");

  {
    std::string s;
    auto hint = [&](const char* col, const char* heading, const char* text) {
      std::string from = L(heading) + " || char(10) || '1. '";
      std::string to = L(heading) + " || char(10) || " + L(text) + " || char(10) || '1. '";
      s += std::string("UPDATE guides SET ") + col + " = replace(" + col + ", " + from + ", " + to +
           ")\n  WHERE slug = 'ios-iphone' AND instr(" + col + ", 'Chrome') = 0;\n";
    };
    hint("body", g::kIOSStepsHeading, g::kIOSSafariHint);
    hint("body_en", g::kIOSStepsHeadingEN, g::kIOSSafariHintEN);
    hint("body_zh", g::kIOSStepsHeadingZH, g::kIOSSafariHintZH);
    add(65, "iPhone-Anleitung: Profil nur ueber Safari", s);
  }

  add(66, "macOS als eigene Plattform, UPN und EWS-Pfad", R"(
UPDATE device_certs SET platform = 'macos'
  WHERE platform = 'ios' AND substr(label, -6) = ' – Mac';
ALTER TABLE device_certs ADD COLUMN eas_upn TEXT NOT NULL DEFAULT '';
ALTER TABLE device_certs ADD COLUMN ews_path TEXT NOT NULL DEFAULT '/EWS/Exchange.asmx';
ALTER TABLE person_mail_profiles ADD COLUMN eas_upn TEXT NOT NULL DEFAULT '';
ALTER TABLE person_mail_profiles ADD COLUMN ews_path TEXT NOT NULL DEFAULT '/EWS/Exchange.asmx';
UPDATE device_certs SET eas_upn = eas_user WHERE instr(eas_user, '@') > 0 AND eas_upn = '';
UPDATE person_mail_profiles SET eas_upn = eas_user WHERE instr(eas_user, '@') > 0 AND eas_upn = '';
INSERT OR IGNORE INTO settings (key, value) VALUES ('macos_identity_pref', 'false');
)");

  add(67, "Android-Anleitung: Gmail statt Nine",
      "UPDATE guides SET title = " + L(g::kAndroidGmailTitle) +
          ", body = " + L(g::kAndroidGmailBody) + ", title_en = " + L(g::kAndroidGmailTitleEN) +
          ", body_en = " + L(g::kAndroidGmailBodyEN) + ", title_zh = " +
          L(g::kAndroidGmailTitleZH) + ", body_zh = " + L(g::kAndroidGmailBodyZH) +
          "\n  WHERE slug = 'android-nine' AND title = " + L(g::kAndroidNineTitle) +
          " AND updated_at = created_at;\n");

  add(68, "Android-Anleitung: Slug auf android-gmail", R"(
UPDATE guides SET slug = 'android-gmail'
  WHERE slug = 'android-nine' AND NOT EXISTS (SELECT 1 FROM guides WHERE slug = 'android-gmail');
)");

  add(69, "keep the raw enrollment token sealed so a waiting link can be shown again",
      "ALTER TABLE device_enrollments ADD COLUMN token_enc TEXT NOT NULL DEFAULT '';");

  // A Let's Encrypt request for a name that already has a working certificate is kept beside
  // that certificate's row: the row stays as it is until the new certificate is in place. A
  // database from before the table (marked as migrated by an old release) gets it first.
  add(70, "Let's-Encrypt-Anfrage neben einem bestehenden Zertifikat", R"(
CREATE TABLE IF NOT EXISTS certificates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain TEXT NOT NULL UNIQUE,
  type TEXT NOT NULL DEFAULT 'self-signed',
  status TEXT NOT NULL DEFAULT 'active',
  path TEXT NOT NULL DEFAULT '',
  expires_at DATETIME,
  last_renewed_at DATETIME,
  error_message TEXT NOT NULL DEFAULT '',
  validation_method TEXT NOT NULL DEFAULT 'http',
  dns_provider TEXT NOT NULL DEFAULT '',
  dns_credentials TEXT NOT NULL DEFAULT '{}',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
ALTER TABLE certificates ADD COLUMN request_status TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN request_error TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN request_method TEXT NOT NULL DEFAULT '';
ALTER TABLE certificates ADD COLUMN requested_at DATETIME;
)");

  return m;
}

// The end of the statement that begins at `from`: the first semicolon after which the text
// forms a complete statement by SQLite's own tokenizer, or the end of the text.
size_t StatementEnd(std::string_view text, size_t from) {
  for (size_t p = text.find(';', from); p != std::string_view::npos; p = text.find(';', p + 1)) {
    std::string piece(text.substr(from, p + 1 - from));
    if (sqlite3_complete(piece.c_str())) return p + 1;
  }
  return text.size();
}

}  // namespace

const std::vector<Migration>& Migrations() {
  static const std::vector<Migration> list = Build();
  return list;
}

std::vector<std::string> splitSQLStatements(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = StatementEnd(text, pos);
    std::string_view piece = text.substr(pos, end - pos);
    if (piece.find_first_not_of(" \t\r\n;") != std::string_view::npos) out.emplace_back(piece);
    pos = end;
  }
  return out;
}

Result<bool> tableExists(Conn& c, std::string_view name) {
  auto r = c.QueryRow("SELECT COUNT(1) FROM sqlite_master WHERE type='table' AND name = ?", {name});
  if (!r) return std::unexpected(r.error());
  return *r && (*r)->Int(0) > 0;
}

Result<bool> tableExists(DB& db, std::string_view name) {
  auto c = db.Conn()->Acquire();
  if (!c) return std::unexpected(c.error());
  return tableExists(**c, name);
}

Result<bool> columnExists(Conn& c, std::string_view table, std::string_view column) {
  bool found = false;
  auto s = c.ForEach("PRAGMA table_info(" + std::string(table) + ")", {}, [&](const Row& r) {
    std::string n = r.Text("name");
    if (textfmt::EqualFoldASCII(n, column)) {
      found = true;
      return false;
    }
    return true;
  });
  if (!s) return std::unexpected(s.error());
  return found;
}

Result<bool> columnExists(DB& db, std::string_view table, std::string_view column) {
  auto c = db.Conn()->Acquire();
  if (!c) return std::unexpected(c.error());
  return columnExists(**c, table, column);
}

Status applyMigration(DB& db, int version, std::string_view name, std::string_view sql) {
  auto tx = db.Begin();
  if (!tx) return Wrapped(tx.error(), fmt::format("begin tx for migration {}", version));
  sqlite3* raw = tx->conn().raw();
  // Statements are taken one by one with SQLite's tail pointer. A statement that fails to
  // prepare leaves the tail undefined, so its end is found with SQLite's tokenizer instead.
  size_t pos = 0;
  while (pos < sql.size()) {
    std::string_view rest = sql.substr(pos);
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(raw, rest.data(), static_cast<int>(rest.size()), &st, &tail);
    if (rc != SQLITE_OK) {
      Error e = SqliteError(rc, sqlite3_errmsg(raw));
      if (!isDuplicateColumn(e)) {
        return std::unexpected(e.Wrap(fmt::format("migration {} ({})", version, name)));
      }
      pos = StatementEnd(sql, pos);
      continue;
    }
    if (!st) break;  // only blanks and comments left
    size_t next = pos + static_cast<size_t>(tail - rest.data());
    for (;;) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) continue;
      break;
    }
    if (rc != SQLITE_DONE) {
      Error e = SqliteError(rc, sqlite3_errmsg(raw));
      sqlite3_finalize(st);
      if (!isDuplicateColumn(e)) {
        return std::unexpected(e.Wrap(fmt::format("migration {} ({})", version, name)));
      }
    } else {
      sqlite3_finalize(st);
    }
    pos = next;
  }
  auto rec =
      tx->Exec("INSERT INTO schema_migrations (version, name) VALUES (?, ?)", {version, name});
  if (!rec) return Wrapped(rec.error(), fmt::format("record migration {}", version));
  if (auto c = tx->Commit(); !c)
    return Wrapped(c.error(), fmt::format("commit migration {}", version));
  return {};
}

Status migrate(DB& db) {
  auto c = db.Exec(
      "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT "
      "NULL, "
      "applied_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)");
  if (!c) return Wrapped(c.error(), "create schema_migrations");
  auto v = db.QueryRow("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  if (!v) return Wrapped(v.error(), "read current migration version");
  int64_t current = *v ? (*v)->Int(0) : 0;

  if (current == 0) {
    auto users = tableExists(db, "users");
    if (users && *users) {
      auto r = db.Exec(
          "INSERT INTO schema_migrations (version, name) VALUES (1, 'initial schema (legacy)')");
      if (!r) return Wrapped(r.error(), "mark legacy v1");
      current = 1;
      auto ntlm = columnExists(db, "proxy_hosts", "ntlm_passthrough");
      if (ntlm && *ntlm) {
        auto r2 = db.Exec(
            "INSERT INTO schema_migrations (version, name) VALUES (2, "
            "'proxy_hosts.ntlm_passthrough (legacy)')");
        if (!r2) return Wrapped(r2.error(), "mark legacy v2");
        current = 2;
      }
    }
  }

  for (const auto& m : Migrations()) {
    if (m.version <= current) continue;
    if (auto s = applyMigration(db, m.version, m.name, m.sql); !s) return s;
  }
  return {};
}

}  // namespace dodive::store
