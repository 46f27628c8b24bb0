// What the browser tests share: the built UI served over loopback, the test cloud, Debian's
// chromium driven by playwright-core, and a stand-in of the shell's bridge put into every page
// before the UI loads. It records every command call and answers from the per-page state below.

import assert from 'node:assert/strict';
import { createReadStream, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { after, before, beforeEach } from 'node:test';
import { chromium } from 'playwright-core';
import { startTestCloud } from '../../../tools/test-cloud/server.mjs';

const here = new URL('.', import.meta.url).pathname;
const repo = resolve(here, '..', '..', '..');
export const distDir = resolve(process.env.PELTO_UI_DIST ?? join(repo, 'build-ui-test', 'dist'));
export const controlsDir = resolve(process.env.PELTO_UI_CONTROLS ?? join(repo, 'build-ui-test', 'controls'));
export const screenshotDir = resolve(process.env.PELTO_UI_SCREENSHOTS ?? join(repo, 'build-ui-test', 'screenshots'));

const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

// Serves the built UI as the launcher serves its asset table: a path the table lacks ends at
// index.html.
export async function startStaticServer(root) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://ui').pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root + sep) && file !== root) file = join(root, 'index.html');
    try {
      if (!statSync(file).isFile()) file = join(root, 'index.html');
    } catch {
      file = join(root, 'index.html');
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// The page's stand-in bridge. `config.localState` answers `local_state`; `config.failing` maps a
// command to the text it rejects with; the commands named in `config.nodeCommands` are answered
// by the test's handlers in Node (see `openPage`). The keyring is the page's localStorage, so a
// reload finds what `session_save` stored. `window.__standInEmit` delivers a backend event.
// `window.__standIn.answered` names, in order, the Node commands whose answers reached the page.
function standInBridge(config) {
  const KEY = '__pelto_keyring';
  const state = { localState: config.localState, failing: config.failing ?? {}, calls: [], answered: [] };
  window.__standIn = state;
  const listeners = new Map();
  window.__standInEmit = (event, payload) => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
  };
  window.__PELTO__ = {
    invoke(cmd, args = {}) {
      state.calls.push({ cmd, args });
      // `at`: the page's clock when the call was made (fake under `clock`).
      if (typeof window.__recordCall === 'function') window.__recordCall({ cmd, args, at: Date.now() });
      if (Object.prototype.hasOwnProperty.call(state.failing, cmd)) return Promise.reject(state.failing[cmd]);
      if (config.nodeCommands.includes(cmd)) {
        // Through JSON, as the shell's bridge carries answers.
        return window.__nodeCommand(cmd, JSON.parse(JSON.stringify(args))).then((answer) => {
          state.answered.push(cmd);
          return 'err' in answer ? Promise.reject(answer.err) : answer.ok;
        });
      }
      switch (cmd) {
        case 'session_load': {
          const saved = localStorage.getItem(KEY);
          return Promise.resolve(saved ? JSON.parse(saved) : null);
        }
        case 'session_save':
          localStorage.setItem(KEY, JSON.stringify(args.session));
          return Promise.resolve(null);
        case 'session_clear':
          localStorage.removeItem(KEY);
          return Promise.resolve(null);
        case 'local_state':
          return Promise.resolve(JSON.parse(JSON.stringify(state.localState)));
        case 'plugin:opener|open_url':
          // The window's permission set allows these address kinds only.
          return /^(https?:|mailto:|tel:)/.test(String(args.url))
            ? Promise.resolve(null)
            : Promise.reject('open_url: endereço não permitido');
        case 'set_branch':
        case 'log_line':
        case 'plugin:window|start_dragging':
        case 'plugin:window|internal_toggle_maximize':
          return Promise.resolve(null);
        case 'runtime_platforms':
          return Promise.resolve(['pelto-postgres', 'pelto-node']);
        case 'plugin:updater|check':
          return Promise.resolve(null);
        default:
          return Promise.reject(`comando inesperado no teste: ${cmd}`);
      }
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event)?.delete(handler);
    },
  };
}

export function localState({ installed = [], runtimes = {} } = {}) {
  return {
    machineId: 'maquina-teste',
    customerCompanyBranchId: null,
    specs: { os: 'linux', osVersion: '12', arch: 'x86_64', cpuCores: 8, memoryMb: 16000, diskFreeMb: 50000 },
    installed: installed.map((app) => ({
      platform: app.platform,
      version: app.version,
      releaseId: app.releaseId ?? null,
      installedAt: '2026-01-01T00:00:00+00:00',
      running: app.running ? { pid: 4242, startedAt: '2026-01-01T00:00:00+00:00', url: 'http://192.168.0.10:8080' } : null,
    })),
    runtimes: [
      { platform: 'pelto-postgres', version: runtimes['pelto-postgres'] ?? null },
      { platform: 'pelto-node', version: runtimes['pelto-node'] ?? null },
    ],
  };
}

export async function startWorld() {
  const stateDir = process.env.PELTO_TEST_CLOUD_STATE ?? mkdtempSync(join(tmpdir(), 'pelto-test-cloud-'));
  const cloudLog = [];
  const cloud = await startTestCloud({
    stateDir,
    port: Number(process.env.PELTO_TEST_CLOUD_PORT ?? 0),
    log: (line) => cloudLog.push(line),
  });
  const ui = await startStaticServer(distDir);
  const controls = await startStaticServer(controlsDir);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS });
  mkdirSync(screenshotDir, { recursive: true });

  const cloudCall = async (path, body) => {
    const res = await fetch(cloud.url + path, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return res.status === 204 ? null : res.json();
  };

  // A fresh browser context (own storage) with the stand-in bridge; `calls` collects every
  // command call across reloads, `console` every console message and page error. `commands`
  // maps a command to its handler in Node, `(args, {emit}) => value`, whose throw (a text)
  // is the command's rejection; `emit(event, payload)` delivers a backend event to the page.
  // With `clock` the page's timers and clock are fake from the start (`page.clock`).
  // `seedStorage` (`[{ name, value }]`) is put into the page's localStorage before it loads.
  async function openPage({ state = localState(), failing = {}, commands = {}, colorScheme = 'dark', site = ui, clock = false, seedStorage = [] } = {}) {
    const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, colorScheme });
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const calls = [];
    const consoleLines = [];
    // `emit` is called only by commands of the page, once `page` below is set.
    const emit = (event, payload) =>
      page.evaluate(([e, p]) => window.__standInEmit(e, p), [event, payload]).catch(() => {});
    await context.exposeFunction('__recordCall', (call) => {
      calls.push(call);
    });
    await context.exposeFunction('__nodeCommand', async (cmd, args) => {
      try {
        const value = await commands[cmd](args, { emit });
        return { ok: value === undefined ? null : value };
      } catch (error) {
        return { err: typeof error === 'string' ? error : `falha no teste: ${error?.stack ?? error}` };
      }
    });
    if (seedStorage.length) {
      await context.addInitScript((items) => {
        for (const { name, value } of items) localStorage.setItem(name, value);
      }, seedStorage);
    }
    await context.addInitScript(standInBridge, { localState: state, failing, nodeCommands: Object.keys(commands) });
    const page = await context.newPage();
    if (clock) await page.clock.install();
    page.on('console', (message) => consoleLines.push(message.text()));
    page.on('pageerror', (error) => consoleLines.push(String(error)));
    await page.goto(`${site.url}/`);
    return { page, context, calls, console: consoleLines, emit };
  }

  return {
    cloud,
    cloudCall,
    cloudLog,
    openPage,
    // The page of the shared controls alone.
    openControls: (options = {}) => openPage({ ...options, site: controls }),
    async close() {
      await browser.close();
      await ui.close();
      await controls.close();
      await cloud.close();
      if (!process.env.PELTO_TEST_CLOUD_STATE) rmSync(stateDir, { recursive: true, force: true });
    },
  };
}

// One world for a test file: started before its tests and closed after them; before each test
// the pages of the one before (those in `pages`) are closed and the cloud is reset.
// `started(world)` hands the world to the file.
export function worldForFile(pages, started) {
  let world;
  const closePages = async () => {
    while (pages.length) await pages.pop().context.close();
  };
  before(async () => {
    world = await startWorld();
    started(world);
  });
  after(async () => {
    await closePages();
    await world.close();
  });
  beforeEach(async () => {
    await closePages();
    await world.cloudCall('/__test/reset', {});
  });
}

export async function signInByEmail(world, page, email = 'loja@pelto.test') {
  await page.getByLabel('E-mail', { exact: true }).fill(email);
  await page.getByRole('button', { name: 'Receber código' }).click();
  await page.locator('#codigo').waitFor();
  const { code } = await world.cloudCall(`/__test/otp?destination=${encodeURIComponent(email)}`);
  await page.locator('#codigo').fill(code);
  await page.getByRole('button', { name: 'Entrar' }).click();
}

// Signs in on a fresh page whose backend is `machine` (plus `extra` commands) and waits for the
// first branch; the page goes into `pages` for closing. `options` go to `openPage`.
export async function signInWith(world, pages, machine, extra = {}, options = {}) {
  const opened = await world.openPage({ ...options, commands: { ...machine.commands, ...extra } });
  pages.push(opened);
  await signInByEmail(world, opened.page);
  await opened.page.locator('section.branch-section').first().waitFor();
  return opened;
}

export const logLines = (calls) => calls.filter((c) => c.cmd === 'log_line').map((c) => c.args.line);
export const callsOf = (calls, cmd) => calls.filter((c) => c.cmd === cmd);

// Polls `check` every 50 ms until it holds; fails naming `what` after `ms`.
export async function until(check, what, ms = 30_000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// Waits until the texts of `locator`'s elements are `expected` (menus and lists render a frame after the click).
export async function untilTexts(locator, expected, ms = 30_000) {
  let seen = [];
  const end = Date.now() + ms;
  while (Date.now() < end) {
    seen = await locator.allInnerTexts();
    if (JSON.stringify(seen) === JSON.stringify(expected)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(seen, expected);
}

// Resolves once the page has drawn two frames from now: what an input or an event before the
// call set off (React's renders and their effects) has run by then. Needs the page's real clock.
export const framesDrawn = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))));

// Resolves once the page has run the tasks queued before the call (React's scheduled renders
// among them). Takes no timer, so it works on a stopped page clock too.
export const queuedTasksRun = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(null);
      }),
  );

// Whether the one dialog popup `dialog` finds is there and open: a popup loses `data-open` as
// soon as a close request is granted, while it still fades out.
export const isOpen = (dialog) => dialog.evaluateAll((els) => els.length === 1 && els[0].hasAttribute('data-open'));

export function shot(page, name) {
  return page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}
