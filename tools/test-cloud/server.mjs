// The test cloud: a loopback HTTP server that speaks the cloud API of the launcher's UI (one-time
// code sign-in, token refresh, catalogue, release downloads, machine heartbeat, launcher update,
// error reports), with switches and records under /__test/ for the tests. With `httpsPort` it
// also answers every route over https (a self-signed certificate for 127.0.0.1, see
// `ensureTlsCert`): the launcher's self-updater takes https addresses only.

import { createReadStream, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { randomBytes, randomInt, randomUUID } from 'node:crypto';

import { buildPackage, ensureKey, ensureTlsCert, releaseSources, signFile, signOtherBytes } from './packages.mjs';

const LAUNCHER_VERSION_HEADER = 'x-pelto-app-version';
const MAX_BODY = 1 << 20;

export const ACCOUNTS = [
  {
    id: 'usr-loja',
    email: 'loja@pelto.test',
    phone: '5511999990000',
    name: 'Loja Demo',
    branches: ['filial-centro', 'filial-norte'],
  },
  { id: 'usr-vazia', email: 'vazia@pelto.test', phone: '5511999990001', name: 'Conta Sem Filial', branches: [] },
];

const BRANCHES = {
  'filial-centro': {
    name: 'Loja Centro',
    items: ['pelto-sarn', 'pelto-quillet', 'pelto-bravik', 'pelto-node', 'pelto-postgres', 'pelto-tamsel'],
  },
  'filial-norte': { name: 'Loja Norte', items: ['pelto-sarn', 'pelto-oldra', 'pelto-node', 'pelto-postgres'] },
};

const RELEASES = {
  'pelto-sarn': { version: '2.4.0', delivery: 'managed', notes: 'Pedidos mais rápidos no caixa.\nCorreções na impressão.' },
  'pelto-quillet': { version: '3.1.0', delivery: 'managed', notes: 'Novo painel de vendas.' },
  'pelto-oldra': { version: '1.2.0', delivery: 'managed', notes: 'Cardápio com fotos.' },
  'pelto-bravik': { version: '1.8.2', delivery: 'managed', notes: 'Suporte a mais impressoras.' },
  'pelto-node': { version: '22.12.0', delivery: 'managed', runtime: true },
  'pelto-postgres': { version: '17.2.0', delivery: 'managed', runtime: true },
  'pelto-tamsel': { version: '1.0.5', delivery: 'download', notes: 'Tela de pedidos maior.' },
  'pelto-bravik-driver-demo': { version: '1.0.0', delivery: 'managed', driver: true },
};

// Driver items are published only while the switch `publishDrivers` is on, in this branch.
const DRIVER_BRANCH = 'filial-norte';
const DRIVER_TARGETS = ['linux-x64'];

export const DEFAULT_APP_PORTS = { 'pelto-sarn': 8080, 'pelto-quillet': 3100, 'pelto-oldra': 3200 };

function releaseIdOf(app, version) {
  return `rel-${app}-${version}`;
}

function installSteps(app, port) {
  if (RELEASES[app]?.runtime || RELEASES[app]?.driver || RELEASES[app]?.delivery !== 'managed') return [];
  const steps = [{ kind: 'stop', service: app }, { kind: 'extract' }, { kind: 'swap' }, { kind: 'start', service: app }];
  if (port) steps.push({ kind: 'healthcheck', url: `http://127.0.0.1:${port}/health`, timeout_ms: 30000 });
  return steps;
}

const DEFAULT_ORIGINS = ['pelto://localhost', 'tauri://localhost', 'http://tauri.localhost'];

function isLoopbackOrigin(origin) {
  try {
    const url = new URL(origin);
    return url.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
  } catch {
    return false;
  }
}

function freshSwitches(options) {
  return {
    mustUpdate: false,
    catalogFailStatus: null,
    accessTtlSeconds: options.accessTtlSeconds ?? 900,
    refreshDelayMs: 0,
    downloadBytesPerSecond: null,
    launcherUpdate: null,
    publishDrivers: false,
    displayNames: {},
    releaseOverrides: {},
  };
}

// Applies `releaseOverrides[app]` keys to a record: null removes the key, any other value
// replaces it.
function override(record, overrides, keys) {
  for (const key of keys) {
    if (!overrides || !Object.prototype.hasOwnProperty.call(overrides, key)) continue;
    if (overrides[key] === null) delete record[key];
    else record[key] = overrides[key];
  }
  return record;
}

export async function startTestCloud(options = {}) {
  const stateDir = options.stateDir;
  if (!stateDir) throw new Error('stateDir is required');
  const log = options.log ?? ((line) => console.log(line));
  const appPorts = { ...DEFAULT_APP_PORTS, ...(options.appPorts ?? {}) };
  const allowedOrigins = new Set([...DEFAULT_ORIGINS, ...(options.allowOrigins ?? [])]);
  const key = ensureKey(stateDir);

  const sources = releaseSources(appPorts, options.runtimeTrees);
  const packages = {};
  for (const [app, release] of Object.entries(RELEASES)) {
    packages[app] = buildPackage(stateDir, key, app, release.version, sources[app](release.version));
  }

  let switches = freshSwitches(options);
  let otps = new Map(); // userAuthenticationId -> {accountId, code, destination}
  let lastCodes = new Map(); // destination -> code
  let accessTokens = new Map(); // token -> {accountId, expiresAt}
  let refreshTokens = new Map(); // token -> accountId
  let records = { requests: [], refreshes: 0, heartbeats: [], errorReports: [] };

  let baseUrl = '';
  let httpsBaseUrl = null;
  // Addresses in answers point back at the side (http or https) the request came in on.
  const originOf = (req) => (req.socket.encrypted && httpsBaseUrl ? httpsBaseUrl : baseUrl);

  const issueTokens = (accountId) => {
    const accessToken = `at_${randomBytes(24).toString('hex')}`;
    const refreshToken = `rt_${randomBytes(24).toString('hex')}`;
    accessTokens.set(accessToken, { accountId, expiresAt: Date.now() + switches.accessTtlSeconds * 1000 });
    refreshTokens.set(refreshToken, accountId);
    return { accessToken, refreshToken };
  };

  const accountOf = (req) => {
    const header = req.headers.authorization ?? '';
    const m = /^Bearer (\S+)$/.exec(header);
    if (!m) return null;
    const entry = accessTokens.get(m[1]);
    if (!entry || entry.expiresAt <= Date.now()) return null;
    return ACCOUNTS.find((a) => a.id === entry.accountId) ?? null;
  };

  const itemsOf = (branchId) => {
    const items = [...BRANCHES[branchId].items];
    if (switches.publishDrivers && branchId === DRIVER_BRANCH) {
      items.push(...Object.keys(RELEASES).filter((app) => RELEASES[app].driver));
    }
    return items;
  };

  const catalogOf = (account) =>
    account.branches.map((branchId) => ({
      branch: { customerCompanyBranchId: branchId, name: BRANCHES[branchId].name },
      items: itemsOf(branchId).map((app) => {
        const release = RELEASES[app];
        const item = {
          platform: app,
          delivery: release.delivery,
          releaseId: releaseIdOf(app, release.version),
          latestVersion: release.version,
        };
        if (release.notes) item.notes = release.notes;
        if (Object.prototype.hasOwnProperty.call(switches.displayNames, app)) item.displayName = switches.displayNames[app];
        return override(item, switches.releaseOverrides[app], ['notes', 'releaseId']);
      }),
    }));

  const findAccount = (type, destination) => {
    if (type === 'email') return ACCOUNTS.find((a) => a.email === destination.toLowerCase());
    const digits = destination.replace(/\D/g, '');
    return ACCOUNTS.find((a) => a.phone === digits);
  };

  async function handleApi(req, res, url, body) {
    const path = url.pathname;
    const method = req.method;
    const uiRoute = path.startsWith('/auth/') || path.startsWith('/me/');
    if (uiRoute && switches.mustUpdate) return send(res, 426, { code: 'CLOUD_CLIENT_OUTDATED' });

    if (method === 'POST' && path === '/auth/otp/request') {
      const { type, destination } = body ?? {};
      if ((type !== 'email' && type !== 'whatsapp') || typeof destination !== 'string' || destination === '') {
        return send(res, 400, { code: 'CLOUD_VALIDATION_ERROR' });
      }
      const account = findAccount(type, destination);
      if (!account) return send(res, 404, { code: 'CLOUD_RECORD_NOT_FOUND' });
      const code = options.fixedCode ?? String(randomInt(0, 1000000)).padStart(6, '0');
      const userAuthenticationId = randomUUID();
      otps.set(userAuthenticationId, { accountId: account.id, code, destination, expiresAt: Date.now() + 600_000 });
      lastCodes.set(destination, code);
      log(`test-cloud: código ${code} para ${destination} (${type})`);
      return send(res, 200, { userAuthenticationId });
    }

    if (method === 'POST' && path === '/auth/otp/verify') {
      const { userAuthenticationId, code } = body ?? {};
      const otp = typeof userAuthenticationId === 'string' ? otps.get(userAuthenticationId) : undefined;
      if (!otp || otp.expiresAt <= Date.now() || typeof code !== 'string' || code !== otp.code) {
        return send(res, 401, { code: 'CLOUD_INVALID_CREDENTIALS' });
      }
      otps.delete(userAuthenticationId);
      return send(res, 200, issueTokens(otp.accountId));
    }

    if (method === 'POST' && path === '/auth/refresh') {
      records.refreshes += 1;
      if (switches.refreshDelayMs) await new Promise((r) => setTimeout(r, switches.refreshDelayMs));
      const token = body?.refreshToken;
      const accountId = typeof token === 'string' ? refreshTokens.get(token) : undefined;
      if (!accountId) return send(res, 401, { code: 'CLOUD_INVALID_CREDENTIALS' });
      refreshTokens.delete(token);
      return send(res, 200, issueTokens(accountId));
    }

    if (uiRoute) {
      const account = accountOf(req);
      if (!account) return send(res, 401, { code: 'CLOUD_UNAUTHORIZED' });

      if (method === 'GET' && path === '/auth/me') {
        return send(res, 200, { id: account.id, email: account.email, name: account.name });
      }
      if (method === 'GET' && path === '/me/catalog') {
        if (switches.catalogFailStatus) {
          const code = switches.catalogFailStatus === 403 ? 'CLOUD_FORBIDDEN' : 'CLOUD_INTERNAL_ERROR';
          return send(res, switches.catalogFailStatus, { code });
        }
        return send(res, 200, catalogOf(account));
      }
      const download = /^\/me\/releases\/([^/]+)\/download$/.exec(path);
      if (method === 'GET' && download) {
        const releaseId = decodeURIComponent(download[1]);
        const app = Object.keys(RELEASES).find((a) => releaseIdOf(a, RELEASES[a].version) === releaseId);
        const target = url.searchParams.get('target') ?? 'any';
        const kind = url.searchParams.get('kind') ?? 'bundle';
        if (!app) return send(res, 404, { code: 'CLOUD_RECORD_NOT_FOUND' });
        const release = RELEASES[app];
        const wantsApk = release.delivery === 'download';
        if ((kind === 'apk') !== wantsApk) return send(res, 404, { code: 'CLOUD_RECORD_NOT_FOUND' });
        if (release.runtime && target !== 'linux-x64') return send(res, 404, { code: 'CLOUD_RECORD_NOT_FOUND' });
        if (release.driver && !DRIVER_TARGETS.includes(target)) return send(res, 404, { code: 'CLOUD_RECORD_NOT_FOUND' });
        const pkg = packages[app];
        const answer = {
          version: release.version,
          sizeBytes: pkg.sizeBytes,
          url: `${originOf(req)}/files/${pkg.name}`,
          sha256: pkg.sha256,
          signature: pkg.signature,
          installSteps: installSteps(app, appPorts[app]),
        };
        return send(res, 200, override(answer, switches.releaseOverrides[app], ['signature', 'sizeBytes', 'sha256']));
      }
      if (method === 'POST' && path === '/me/machines/heartbeat') {
        records.heartbeats.push({ at: new Date().toISOString(), accountId: account.id, body });
        res.writeHead(204);
        return res.end();
      }
      return send(res, 404, { code: 'CLOUD_ROUTE_NOT_FOUND' });
    }

    const update = /^\/public\/launcher\/update\/([^/]+)\/([^/]+)$/.exec(path);
    if (method === 'GET' && update) {
      const offer = switches.launcherUpdate;
      if (!offer || offer.version === decodeURIComponent(update[2])) {
        res.writeHead(204);
        return res.end();
      }
      return send(res, 200, {
        version: offer.version,
        url: `${originOf(req)}/files/${offer.name}`,
        signature: Buffer.from(offer.signature).toString('base64'),
        notes: offer.notes ?? '',
        pub_date: offer.pubDate ?? new Date().toISOString(),
      });
    }

    if (method === 'POST' && /^\/api\/\d+\/envelope\/?$/.test(path)) {
      records.errorReports.push({
        at: new Date().toISOString(),
        path,
        query: Object.fromEntries(url.searchParams),
        contentType: req.headers['content-type'] ?? null,
        headers: { ...req.headers },
        body: body ?? '',
      });
      return send(res, 200, { id: randomUUID().replace(/-/g, '') });
    }

    const file = /^\/files\/([A-Za-z0-9._-]+)$/.exec(path);
    if (method === 'GET' && file) return serveFile(res, file[1]);

    return send(res, 404, { code: 'CLOUD_ROUTE_NOT_FOUND' });
  }

  const served = () => {
    const byName = new Map(Object.values(packages).map((p) => [p.name, p.file]));
    if (switches.launcherUpdate) byName.set(switches.launcherUpdate.name, switches.launcherUpdate.file);
    return byName;
  };

  function serveFile(res, name) {
    const file = served().get(name);
    if (!file) return send(res, 404, { code: 'CLOUD_RECORD_NOT_FOUND' });
    const size = statSync(file).size;
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': size });
    if (!switches.downloadBytesPerSecond) return createReadStream(file).pipe(res);
    // Throttled: one piece every 100 ms, so tests can watch progress and cancel. The switch is
    // read at each piece: a transfer in flight follows a change, and the rest goes at once when
    // the throttle is lifted (a test can hold a download and then let it end).
    const bytes = readFileSync(file);
    let offset = 0;
    const timer = setInterval(() => {
      if (res.destroyed) {
        clearInterval(timer);
        return;
      }
      const rate = switches.downloadBytesPerSecond;
      const piece = bytes.subarray(offset, rate ? offset + Math.max(1, Math.floor(rate / 10)) : bytes.length);
      offset += piece.length;
      // The last piece ends the answer at once: a client that has every byte may close the
      // connection before another tick, and the request's record would never get its status.
      if (offset < bytes.length) return void res.write(piece);
      clearInterval(timer);
      res.end(piece);
    }, 100);
    res.on('close', () => clearInterval(timer));
  }

  function handleTest(req, res, url, body) {
    const path = url.pathname;
    if (req.method === 'GET' && path === '/__test/otp') {
      const destination = url.searchParams.get('destination') ?? '';
      const code = lastCodes.get(destination);
      return code ? send(res, 200, { code }) : send(res, 404, {});
    }
    if (req.method === 'POST' && path === '/__test/config') {
      const next = { ...switches };
      for (const name of Object.keys(body ?? {})) {
        if (!(name in switches)) return send(res, 400, { error: `unknown switch ${name}` });
        next[name] = body[name];
      }
      if (next.launcherUpdate && next.launcherUpdate !== switches.launcherUpdate) {
        // {version, notes?, path, badSignature?}: the file at `path` is signed with the cloud's
        // key and served; with `badSignature` the signature is over other bytes.
        const offer = next.launcherUpdate;
        const signature = offer.badSignature ? signOtherBytes(key, offer.path) : signFile(key, offer.path);
        next.launcherUpdate = { ...offer, file: offer.path, name: `pelto-launcher-${offer.version}`, signature };
      }
      switches = next;
      return send(res, 200, switches);
    }
    if (req.method === 'POST' && path === '/__test/expire-access-tokens') {
      for (const entry of accessTokens.values()) entry.expiresAt = 0;
      return send(res, 200, {});
    }
    if (req.method === 'POST' && path === '/__test/reset') {
      switches = freshSwitches(options);
      otps = new Map();
      lastCodes = new Map();
      accessTokens = new Map();
      refreshTokens = new Map();
      records = { requests: [], refreshes: 0, heartbeats: [], errorReports: [] };
      return send(res, 200, {});
    }
    if (req.method === 'GET' && path === '/__test/records') return send(res, 200, records);
    if (req.method === 'GET' && path === '/__test/info') {
      return send(res, 200, { publicKey: key.publicKeyLine, packages: Object.fromEntries(Object.entries(packages)) });
    }
    return send(res, 404, {});
  }

  function corsHeaders(req) {
    const origin = req.headers.origin;
    if (!origin || !(allowedOrigins.has(origin) || isLoopbackOrigin(origin))) return {};
    return { 'access-control-allow-origin': origin, vary: 'Origin' };
  }

  const handle = (req, res) => {
    const cors = corsHeaders(req);
    for (const [name, value] of Object.entries(cors)) res.setHeader(name, value);
    if (req.method === 'OPTIONS') {
      if (cors['access-control-allow-origin']) {
        res.setHeader('access-control-allow-methods', 'GET, POST, OPTIONS');
        res.setHeader(
          'access-control-allow-headers',
          'content-type, authorization, x-pelto-app-platform, x-pelto-app-version, sentry-trace, baggage',
        );
        res.setHeader('access-control-max-age', '600');
      }
      res.writeHead(204);
      return res.end();
    }
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        send(res, 413, { code: 'CLOUD_PAYLOAD_TOO_LARGE' });
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (res.headersSent) return;
      const url = new URL(req.url ?? '/', 'http://test-cloud');
      const text = Buffer.concat(chunks).toString('utf8');
      const isEnvelope = url.pathname.startsWith('/api/');
      let body = null;
      if (text !== '' && !isEnvelope) {
        try {
          body = JSON.parse(text);
        } catch {
          return send(res, 400, { code: 'CLOUD_VALIDATION_ERROR' });
        }
      } else if (isEnvelope) {
        body = text;
      }
      if (!url.pathname.startsWith('/__test/')) {
        const record = {
          method: req.method,
          path: url.pathname + url.search,
          version: req.headers[LAUNCHER_VERSION_HEADER] ?? null,
          platform: req.headers['x-pelto-app-platform'] ?? null,
          bearer: Boolean(req.headers.authorization),
          https: Boolean(req.socket.encrypted),
          status: null,
        };
        records.requests.push(record);
        if (records.requests.length > 5000) records.requests.shift();
        res.on('finish', () => {
          record.status = res.statusCode;
        });
      }
      const handler = url.pathname.startsWith('/__test/') ? handleTest : handleApi;
      Promise.resolve(handler(req, res, url, body)).catch((error) => {
        log(`test-cloud: erro em ${req.method} ${url.pathname}: ${error.message}`);
        if (!res.headersSent) send(res, 500, { code: 'CLOUD_INTERNAL_ERROR' });
      });
    });
  };

  const listen = (server, port) =>
    new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, options.host ?? '127.0.0.1', () => resolve(server.address().port));
    });
  const host = options.host ?? '127.0.0.1';
  const server = createServer(handle);
  baseUrl = `http://${host}:${await listen(server, options.port ?? 0)}`;
  let httpsServer = null;
  let tls = null;
  if (options.httpsPort !== undefined && options.httpsPort !== null) {
    tls = ensureTlsCert(stateDir);
    httpsServer = createHttpsServer({ cert: readFileSync(tls.cert), key: readFileSync(tls.key) }, handle);
    try {
      httpsBaseUrl = `https://${host}:${await listen(httpsServer, options.httpsPort)}`;
    } catch (error) {
      server.close();
      throw error;
    }
  }
  const closeServer = (s) =>
    new Promise((resolve) => {
      s.closeAllConnections?.();
      s.close(() => resolve());
    });

  return {
    url: baseUrl,
    httpsUrl: httpsBaseUrl,
    certificateFile: tls?.cert ?? null,
    publicKey: key.publicKeyLine,
    publicKeyFile: key.pub,
    close: () => Promise.all([server, httpsServer].filter(Boolean).map(closeServer)).then(() => {}),
  };
}

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

