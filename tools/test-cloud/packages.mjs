// Builds the packages the test cloud serves: small demo apps as signed tar.gz releases, the two
// runtime packages, and an Android package. Signatures are made with the `minisign` CLI and a
// key kept in the state folder, generated the first time; so is the certificate of the cloud's
// https side.

import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

// A Node app that listens on 127.0.0.1 at PORT from its `.env` (else its default port) and
// answers /health, /backups/run and, for the store server, /auth/bootstrap-admin.
const DEMO_APP_MAIN = `'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const meta = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'pelto-demo.json'), 'utf8'));
function envPort() {
  try {
    for (const line of fs.readFileSync('.env', 'utf8').split('\\n')) {
      const m = /^\\s*PORT\\s*=\\s*(\\d+)\\s*$/.exec(line);
      if (m) return Number(m[1]);
    }
  } catch (e) {}
  return meta.port;
}
process.on('SIGTERM', () => { console.log('SIGTERM'); process.exit(0); });
const json = (res, status, body) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
};
const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/health') return json(res, 200, { status: 'ok', app: meta.app, version: meta.version });
  if (req.method === 'POST' && req.url === '/backups/run') return json(res, 200, { backupId: 'bk-' + meta.version + '-' + Date.now() });
  if (meta.bootstrapAdmin && req.url === '/auth/bootstrap-admin') {
    const created = fs.existsSync('admin-created');
    if (req.method === 'GET') return json(res, 200, { available: !created });
    if (req.method === 'POST') {
      if (created) return json(res, 409, { code: 'ALREADY_BOOTSTRAPPED' });
      fs.writeFileSync('admin-created', '');
      return json(res, 200, { username: 'admin', pin: String(crypto.randomInt(100000, 1000000)) });
    }
  }
  json(res, 404, { code: 'NOT_FOUND' });
});
const port = envPort();
server.listen(port, '127.0.0.1', () => console.log(meta.app + ' ' + meta.version + ' ouvindo ' + port));
`;

// The connector stand-in: started through its launch manifest, listens on PORT (else 5000).
const DEMO_CONNECTOR = `'use strict';
const http = require('http');
const fs = require('fs');
const version = fs.readFileSync('VERSION', 'utf8').trim();
process.on('SIGTERM', () => { console.log('SIGTERM'); process.exit(0); });
const port = Number(process.env.PORT || 5000);
http.createServer((req, res) => {
  if (req.url === '/health') {
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify({ status: 'ok', version, busy: false }));
  }
  if (req.method === 'POST' && req.url === '/admin/shutdown') {
    res.writeHead(200);
    return res.end('{}', () => process.exit(0));
  }
  res.writeHead(404);
  res.end();
}).listen(port, '127.0.0.1', () => console.log('pelto-bravik ' + version + ' ouvindo ' + port));
`;

function run(program, args, options = {}) {
  return execFileSync(program, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

export function ensureKey(stateDir) {
  const keyDir = join(stateDir, 'keys');
  const secret = join(keyDir, 'minisign.key');
  const pub = join(keyDir, 'minisign.pub');
  if (!existsSync(secret) || !existsSync(pub)) {
    mkdirSync(keyDir, { recursive: true, mode: 0o700 });
    rmSync(secret, { force: true });
    rmSync(pub, { force: true });
    run('minisign', ['-G', '-W', '-p', pub, '-s', secret]);
  }
  const lines = readFileSync(pub, 'utf8').trim().split('\n');
  return { secret, pub, publicKeyLine: lines[lines.length - 1].trim() };
}

// A self-signed certificate for 127.0.0.1 and localhost with its key, made with openssl in
// `<state>/tls` the first time and kept: a launcher built to trust it (PELTO_UPDATER_EXTRA_CA)
// stays valid across runs. Returns {cert, key} (file paths).
export function ensureTlsCert(stateDir) {
  const dir = join(stateDir, 'tls');
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  if (!existsSync(cert) || !existsSync(key)) {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    const partCert = join(dir, '.cert.pem.part');
    const partKey = join(dir, '.key.pem.part');
    run('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '3650',
      '-subj', '/CN=pelto test cloud', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
      '-keyout', partKey, '-out', partCert,
    ]);
    chmodSync(partKey, 0o600);
    execFileSync('mv', [partKey, key]);
    execFileSync('mv', [partCert, cert]);
  }
  return { cert, key };
}

export function signFile(key, file, sig = `${file}.minisig`) {
  rmSync(sig, { force: true });
  run('minisign', ['-S', '-s', key.secret, '-m', file, '-x', sig]);
  return readFileSync(sig, 'utf8');
}

// A signature made with the right key over other bytes: what a package altered after signing
// carries.
export function signOtherBytes(key, file) {
  const other = `${file}.other`;
  writeFileSync(other, Buffer.concat([readFileSync(file), Buffer.from('alterado')]));
  try {
    return signFile(key, other, `${file}.bad.minisig`);
  } finally {
    rmSync(other, { force: true });
  }
}

function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

// Writes `files` ({path: {data, mode}}) into a fresh folder and packs them as tar.gz.
function packTree(outFile, files) {
  const tree = mkdtempSync(join(dirname(outFile), '.tree-'));
  try {
    for (const [name, { data, mode = 0o644 }] of Object.entries(files)) {
      const target = join(tree, name);
      mkdirSync(dirname(target), { recursive: true });
      writeFileSync(target, data);
      chmodSync(target, mode);
    }
    const top = [...new Set(Object.keys(files).map((name) => name.split('/')[0]))].sort();
    run('tar', ['--owner=0', '--group=0', '--numeric-owner', '-czf', outFile, '-C', tree, ...top]);
  } finally {
    rmSync(tree, { recursive: true, force: true });
  }
}

function packZip(outFile, files) {
  const tree = mkdtempSync(join(dirname(outFile), '.tree-'));
  try {
    for (const [name, { data }] of Object.entries(files)) {
      const target = join(tree, name);
      mkdirSync(dirname(target), { recursive: true });
      writeFileSync(target, data);
    }
    rmSync(outFile, { force: true });
    run('zip', ['-q', '-r', '-X', outFile, ...Object.keys(files)], { cwd: tree });
  } finally {
    rmSync(tree, { recursive: true, force: true });
  }
}

function demoAppFiles(app, version, port, bootstrapAdmin) {
  return {
    VERSION: { data: `${version}\n` },
    'pelto-demo.json': { data: JSON.stringify({ app, version, port, bootstrapAdmin }) },
    'dist/main.js': { data: DEMO_APP_MAIN },
  };
}

function connectorFiles(version) {
  return {
    VERSION: { data: `${version}\n` },
    'pelto-launch.json': { data: JSON.stringify({ command: 'run.sh', args: [] }) },
    'run.sh': { data: '#!/bin/sh\nexec node server.js\n', mode: 0o755 },
    'server.js': { data: DEMO_CONNECTOR },
  };
}

// `text` as one word of a shell command: in single quotes, where the shell changes nothing, and
// each single quote it holds written as '\'' (close the quotes, an escaped quote, open them again).
function shellWord(text) {
  return `'${text.replaceAll("'", "'\\''")}'`;
}

// The Node.js runtime of the test cloud runs the node that runs the test cloud (or `node`),
// wherever its path lies.
export function nodeRuntimeFiles(node = process.execPath) {
  return { 'bin/node': { data: `#!/bin/sh\nexec ${shellWord(node)} "$@"\n`, mode: 0o755 } };
}

// A PostgreSQL runtime of the right shape whose programs only say that they are stand-ins.
function postgresStubFiles() {
  const stub = '#!/bin/sh\necho "pelto-postgres da nuvem de teste: programa de mentira" >&2\nexit 1\n';
  const files = {};
  for (const name of ['initdb', 'pg_ctl', 'postgres', 'psql']) files[`bin/${name}`] = { data: stub, mode: 0o755 };
  return files;
}

// A driver package of the connector: a ZIP with its manifest and the library it names.
function driverFiles(name, version) {
  return {
    'driver.json': { data: JSON.stringify({ library: `lib/libpelto-${name}.so`, name, version }, null, 2) },
    [`lib/libpelto-${name}.so`]: { data: `driver ${name} ${version} da nuvem de teste\n` },
  };
}

function apkFiles(app, version) {
  return {
    'AndroidManifest.xml': { data: `<manifest package="com.usepelto.${app.replace(/-/g, '.')}" versionName="${version}"/>\n` },
    'classes.dex': { data: `demo ${app} ${version}\n` },
  };
}

// What each release of the test catalogue is built from. `runtimeTrees` (runtime name -> folder)
// replaces a runtime's stand-in files by a folder packed as it is; the package is rebuilt only
// when the folder's path changes, so a folder with other contents needs another name.
export function releaseSources(appPorts, runtimeTrees = {}) {
  const runtime = (name, files) => () =>
    runtimeTrees[name] ? { kind: 'tar.gz', tree: runtimeTrees[name] } : { kind: 'tar.gz', files };
  return {
    'pelto-sarn': (v) => ({ kind: 'tar.gz', files: demoAppFiles('pelto-sarn', v, appPorts['pelto-sarn'], true) }),
    'pelto-quillet': (v) => ({ kind: 'tar.gz', files: demoAppFiles('pelto-quillet', v, appPorts['pelto-quillet'], false) }),
    'pelto-oldra': (v) => ({ kind: 'tar.gz', files: demoAppFiles('pelto-oldra', v, appPorts['pelto-oldra'], false) }),
    'pelto-bravik': (v) => ({ kind: 'tar.gz', files: connectorFiles(v) }),
    'pelto-node': runtime('pelto-node', nodeRuntimeFiles()),
    'pelto-postgres': runtime('pelto-postgres', postgresStubFiles()),
    'pelto-tamsel': (v) => ({ kind: 'apk', files: apkFiles('pelto-tamsel', v) }),
    'pelto-bravik-driver-demo': (v) => ({ kind: 'zip', files: driverFiles('demo', v) }),
  };
}

// Builds (or finds, when built before from the same files) one signed package in
// `<state>/packages`. Returns {file, name, sizeBytes, sha256, signature}.
export function buildPackage(stateDir, key, app, version, source) {
  const dir = join(stateDir, 'packages');
  mkdirSync(dir, { recursive: true });
  const inputHash = sha256(JSON.stringify([app, version, source])).slice(0, 12);
  const ext = source.kind === 'tar.gz' ? 'tar.gz' : source.kind;
  const name = `${app}-${version}-${inputHash}.${ext}`;
  const file = join(dir, name);
  if (!existsSync(file) || !existsSync(`${file}.minisig`)) {
    const partial = join(dir, `.${name}.part`);
    if (source.kind !== 'tar.gz') packZip(partial, source.files);
    else if (source.tree) run('tar', ['--owner=0', '--group=0', '--numeric-owner', '-czf', partial, '-C', source.tree, '.']);
    else packTree(partial, source.files);
    execFileSync('mv', [partial, file]);
    signFile(key, file);
  }
  const bytes = readFileSync(file);
  return {
    file,
    name,
    sizeBytes: statSync(file).size,
    sha256: sha256(bytes),
    signature: readFileSync(`${file}.minisig`, 'utf8'),
  };
}
