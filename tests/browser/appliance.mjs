// The real appliance for browser tests: a real HAProxy in master-worker mode and the dodive
// binary beside it, every fixed host location under a temporary folder (dodive_rooted). Tests
// that use it run inside a private network namespace (the generated HAProxy configuration binds
// fixed ports), see CMakeLists.txt.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const ROOTED = process.env.DODIVE_ROOTED;

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One command on the HAProxy stats socket; the answer, or '' when none came.
function haproxyCommand(sock, cmd) {
  return new Promise((resolve) => {
    let out = '';
    const c = createConnection(sock);
    c.setTimeout(2000, () => c.destroy());
    c.on('connect', () => c.write(cmd + '\n'));
    c.on('data', (d) => { out += d; });
    c.on('close', () => resolve(out));
    c.on('error', () => resolve(''));
  });
}

async function until(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return;
    await sleep(100);
  }
  throw new Error('timed out waiting for ' + what);
}

// Starts HAProxy and the binary on a fresh folder; the administrator "admin" gets
// `adminPassword` (the first start creates it). Resolves once /healthz answers.
export async function startAppliance({ adminPassword, prefix = 'appliance-' }) {
  if (!ROOTED) throw new Error('DODIVE_ROOTED must name dodive_rooted');
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const root = join(dir, 'root');
  const cfg = join(root, 'etc/haproxy/haproxy.cfg');
  const sock = join(root, 'run/haproxy/admin.sock');
  for (const d of ['etc/haproxy/certs', 'run/haproxy', 'var/lib/dodi-ve']) mkdirSync(join(root, d), { recursive: true });
  writeFileSync(cfg, `global\n    stats socket ${sock} mode 660 level admin\n\ndefaults\n    mode http\n` +
    '    timeout connect 5s\n    timeout client 30s\n    timeout server 30s\n');
  const haproxy = spawn('haproxy', ['-W', '-db', '-f', cfg, '-p', join(root, 'run/haproxy/master.pid'),
    '-S', join(dir, 'master.sock')], { stdio: ['ignore', 'ignore', 'ignore'] });
  await until('HAProxy', async () => existsSync(sock) && (await haproxyCommand(sock, 'show info')).includes('Pid:'));

  const port = await freePort();
  const logPath = join(dir, 'server.log');
  const { openSync } = await import('node:fs');
  const log = openSync(logPath, 'a');
  const env = { ...process.env, ZERV_ADMIN_PASS: adminPassword };
  delete env.NOTIFY_SOCKET;
  const server = spawn(ROOTED, [root, '--db', join(root, 'var/lib/dodi-ve/zerv.db'),
    '--addr', `127.0.0.1:${port}`, '--haproxy-config', cfg, '--haproxy-socket', sock,
    '--cert-dir', join(root, 'etc/haproxy/certs')], { stdio: ['ignore', log, log], env });
  let exited = null;
  server.on('exit', (code) => { exited = code; });
  const url = `http://127.0.0.1:${port}`;
  try {
    await until('the server', async () => {
      if (exited !== null) throw new Error('server exited ' + exited + ': ' + readFileSync(logPath, 'utf8'));
      try { return (await fetch(url + '/healthz')).ok; } catch { return false; }
    });
  } catch (e) {
    haproxy.kill('SIGKILL');
    throw e;
  }
  return {
    url,
    dir,
    root,
    log: () => readFileSync(logPath, 'utf8'),
    stop: async () => {
      for (const p of [server, haproxy]) {
        if (p.exitCode === null) {
          p.kill('SIGTERM');
          await new Promise((r) => { p.once('exit', r); setTimeout(r, 10000); });
          if (p.exitCode === null) p.kill('SIGKILL');
        }
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
