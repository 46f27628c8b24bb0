// A small client of the W3C WebDriver protocol for Debian's WebKitWebDriver, which drives a
// WebKitGTK program started with automation allowed. Only what the end-to-end suite uses.

import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export const Keys = { Escape: '\uE00C', Enter: '\uE007' };

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts WebKitWebDriver on a free loopback port with `env` (the environment the driven program
// inherits); `log` collects its output. With `target` ("127.0.0.1:PORT", the program's
// WEBKIT_INSPECTOR_SERVER) it drives a program that runs already instead of starting one.
// Waits up to `timeoutMs` for it to answer.
export async function startDriver(env, log = [], target = null, timeoutMs = 60_000) {
  const port = await freePort();
  const args = [`--port=${port}`, ...(target ? [`--target=${target}`] : [])];
  const child = spawn('WebKitWebDriver', args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => log.push(String(d)));
  child.stderr.on('data', (d) => log.push(String(d)));
  const url = `http://127.0.0.1:${port}`;
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${log.join('')}`);
    try {
      const res = await fetch(`${url}/status`);
      if (res.ok) return { url, child, log };
    } catch {
      // Not listening yet.
    }
    await sleep(50);
  }
  child.kill('SIGKILL');
  throw new Error(`WebKitWebDriver did not start: ${log.join('')}`);
}

export class WebDriverError extends Error {
  constructor(error, message) {
    super(`${error}: ${message}`);
    this.error = error;
  }
}

export class Session {
  constructor(driverUrl, id) {
    this.base = `${driverUrl}/session/${id}`;
  }

  // Opens a session on the program at `binary`, started by the driver with `args`; without
  // `binary`, on the program of the driver's target.
  static async start(driverUrl, binary, args = [], timeoutMs = 60_000) {
    const capabilities = binary ? { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } } : {};
    const answer = await call(driverUrl, 'POST', '/session', { capabilities }, timeoutMs);
    return new Session(driverUrl, answer.sessionId);
  }

  command(method, path, body) {
    return call(this.base, method, path, body);
  }

  end() {
    return this.command('DELETE', '', undefined).catch(() => {});
  }

  url() {
    return this.command('GET', '/url');
  }

  title() {
    return this.command('GET', '/title');
  }

  execute(script, ...args) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  executeAsync(script, ...args) {
    return this.command('POST', '/execute/async', { script, args });
  }

  // WebKit takes a screenshot from the window's next frame, and an idle page drawn by the
  // shared-memory renderer (a machine without a GPU) draws none until something changes: a
  // one-pixel, all but transparent element changes colour meanwhile, so that there is one.
  async screenshot() {
    await this.execute(`const pixel = document.createElement('div');
      pixel.id = '__pelto_shot';
      pixel.style.cssText = 'position: fixed; left: 0; top: 0; width: 1px; height: 1px; pointer-events: none;';
      document.documentElement.append(pixel);
      pixel.animate([{ backgroundColor: 'rgba(0, 0, 0, 0.004)' }, { backgroundColor: 'rgba(0, 0, 0, 0.008)' }], { duration: 250, iterations: 40 });`);
    try {
      return Buffer.from(await this.command('GET', '/screenshot'), 'base64');
    } finally {
      await this.execute(`document.getElementById('__pelto_shot')?.remove();`).catch(() => {});
    }
  }

  // Elements by XPath, within `scope` (an element) or the document.
  async findAll(xpath, scope) {
    const path = scope ? `/element/${scope.id}/elements` : '/elements';
    const found = await this.command('POST', path, { using: 'xpath', value: xpath });
    return found.map((e) => new Element(this, e[ELEMENT]));
  }

  // The first element matching `xpath`, waiting up to `timeoutMs` for it.
  async find(xpath, { scope, timeoutMs = 30_000, what = xpath } = {}) {
    let found = [];
    await this.waitFor(
      async () => {
        found = await this.findAll(xpath, scope);
        return found.length > 0;
      },
      { timeoutMs, what },
    );
    return found[0];
  }

  async waitFor(check, { timeoutMs = 30_000, what = 'a condition' } = {}) {
    const end = Date.now() + timeoutMs;
    let last;
    while (Date.now() < end) {
      try {
        if (await check()) return;
      } catch (error) {
        // A stale element between a re-render and the next look is normal.
        last = error;
      }
      await sleep(100);
    }
    throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last ? ` (${last.message})` : ''}`);
  }

  // Sends keys to whatever has the focus.
  async pressKey(key) {
    await this.command('POST', '/actions', {
      actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
    });
    await this.command('DELETE', '/actions');
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }

  command(method, path, body) {
    return this.session.command(method, `/element/${this.id}${path}`, body);
  }

  click() {
    return this.command('POST', '/click', {});
  }

  clear() {
    return this.command('POST', '/clear', {});
  }

  type(text) {
    return this.command('POST', '/value', { text });
  }

  text() {
    return this.command('GET', '/text');
  }

  attribute(name) {
    return this.command('GET', `/attribute/${encodeURIComponent(name)}`);
  }

  property(name) {
    return this.command('GET', `/property/${encodeURIComponent(name)}`);
  }

  enabled() {
    return this.command('GET', '/enabled');
  }

  displayed() {
    return this.command('GET', '/displayed');
  }
}

async function call(base, method, path, body, timeoutMs = 60_000) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const text = await res.text();
  const parsed = text ? JSON.parse(text) : {};
  const value = parsed.value ?? null;
  if (!res.ok) throw new WebDriverError(value?.error ?? `HTTP ${res.status}`, value?.message ?? text);
  return value;
}

// XPath text literal for any text (quotes of both kinds included).
export function xpathText(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text
    .split("'")
    .map((part) => `'${part}'`)
    .join(`, "'", `)})`;
}
