// The launcher's window at start and at rest, beside a bare WebKitGTK window (Debian's
// MiniBrowser) on the same display. Run it through run.sh, which builds the launcher for the test
// cloud and gives it a display, a session bus and a keyring:
//
//   bash ui/tests/e2e-launcher/run.sh [BUILD_DIR] --bench [STARTS]
//
// Reports, as the medians of STARTS (default 5) paired starts, each from the process's start:
// - the first paint of a one-line page in the bare window, and the frame in which the UI's own
//   files draw their sign-in screen there (without the launcher's backend the UI gets no further);
// - the launcher's first paint (the splash, or the sign-in) and the paint of its catalogue (the
//   UI's mark "pelto:catalogue", set in the frame after the first branch is drawn) for a
//   returning user with two apps running;
// and, once, the launcher's process tree at rest: its resident memory, and its processor time
// over 30 s with the catalogue shown, with a dialog open, and with the window minimized.
// The apps "running" are stand-in processes recorded as the launcher records its apps.
//
// With PELTO_BENCH_PROBE=1 it also prints where the time goes: the page's performance entries of
// the first start, its running animations, each process's and thread's share at rest, and the
// share with every animation, then also the uptime labels, taken away.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { startTestCloud } from '../../../tools/test-cloud/server.mjs';
import { Session, startDriver, xpathText } from './webdriver.mjs';

const starts = Number(process.argv[2] ?? 5);
const binary = process.env.PELTO_LAUNCHER_BINARY;
const dist = process.env.PELTO_BENCH_UI_DIST;
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// --- processes --------------------------------------------------------------------------------

const bootSeconds = Number(readFileSync('/proc/stat', 'utf8').match(/^btime (\d+)/m)[1]);
const stat = (pid) => readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
// Start of process `pid` in milliseconds since the epoch.
const startedAt = (pid) => bootSeconds * 1000 + (Number(stat(pid)[19]) * 1000) / TICKS;
const children = (pid) =>
  readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .filter((name) => {
      try {
        return Number(stat(name)[1]) === pid;
      } catch {
        return false;
      }
    })
    .map(Number);
const tree = (pid) => [pid, ...children(pid).flatMap(tree)];
const cpuTicks = (pids) =>
  pids.reduce((sum, pid) => {
    try {
      const s = stat(pid);
      return sum + Number(s[11]) + Number(s[12]);
    } catch {
      return sum;
    }
  }, 0);
const rssKiB = (pids) =>
  pids.reduce((sum, pid) => {
    try {
      return sum + Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);
    } catch {
      return sum;
    }
  }, 0);
// Percent of one core used by the tree of `pid` over `seconds`.
async function cpuPercent(pid, seconds) {
  const before = cpuTicks(tree(pid));
  await sleep(seconds * 1000);
  return ((cpuTicks(tree(pid)) - before) / TICKS / seconds) * 100;
}
// The share of each process of the tree, and the WebKit settings in its environment.
async function probeProcesses(pid) {
  const threadTicks = () =>
    new Map(
      readdirSync(`/proc/${pid}/task`).map((t) => {
        const s = readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
        const f = s.replace(/^.*\) /, '').split(' ');
        return [`${t} ${s.match(/\((.*)\)/)[1]}`, Number(f[11]) + Number(f[12])];
      }),
    );
  const before = threadTicks();
  await sleep(10_000);
  for (const [thread, ticks] of threadTicks()) {
    const used = ticks - (before.get(thread) ?? 0);
    if (used > 0) console.log(`probe: thread ${thread}: ${((used / TICKS / 10) * 100).toFixed(1)} %`);
  }
  for (const p of tree(pid)) {
    const comm = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
    const webkit = readFileSync(`/proc/${p}/environ`, 'utf8').split('\0').filter((v) => v.startsWith('WEBKIT'));
    console.log(`probe: ${p} ${comm} ${webkit.join(' ')} ${(await cpuPercent(p, 10)).toFixed(1)} %`);
  }
}
const ended = (child) => new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));

// --- the bare window --------------------------------------------------------------------------

// The bare window's pages, and the beacon through which they report their first paint.
const paints = new Map();
// The one-line page reports its first paint; the UI's files report the frame in which their
// sign-in screen is drawn (without the launcher's backend the UI goes no further).
const beacon = `<script>
  const report = (at) => fetch('/__paint?run=' + location.hash.slice(1) + '&at=' + at);
  if (location.pathname === '/one-line.html') {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        if (entry.name === 'first-contentful-paint') report(performance.timeOrigin + entry.startTime);
      }
    }).observe({ type: 'paint', buffered: true });
  } else {
    const seen = new MutationObserver(() => {
      if (!document.getElementById('contato')) return;
      seen.disconnect();
      requestAnimationFrame(() => report(performance.timeOrigin + performance.now()));
    });
    seen.observe(document, { childList: true, subtree: true });
  }
</script>`;
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.woff2': 'font/woff2' };
const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/__paint') {
    paints.set(url.searchParams.get('run'), Number(url.searchParams.get('at')));
    res.end();
    return;
  }
  if (url.pathname === '/one-line.html') {
    res.setHeader('content-type', 'text/html');
    res.end(`<!doctype html><head>${beacon}</head><p>Uma linha.</p>`);
    return;
  }
  const path = url.pathname === '/' ? '/index.html' : url.pathname;
  try {
    let body = readFileSync(join(dist, path));
    if (path === '/index.html') body = String(body).replace('</head>', `${beacon}</head>`);
    res.setHeader('content-type', types[extname(path)] ?? 'application/octet-stream');
    res.end(body);
  } catch {
    res.statusCode = 404;
    res.end();
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const site = `http://127.0.0.1:${server.address().port}`;

let runs = 0;
// Milliseconds from the bare window's start to the first paint of `page`.
async function barePaint(page, env) {
  const run = String(++runs);
  const child = spawn(MINIBROWSER, [`${site}/${page}#${run}`], { env, stdio: 'ignore' });
  const start = startedAt(child.pid);
  const end = Date.now() + 120_000;
  while (!paints.has(run) && Date.now() < end) await sleep(20);
  child.kill('SIGTERM');
  await ended(child);
  if (!paints.has(run)) throw new Error(`the bare window never painted ${page}`);
  return paints.get(run) - start;
}

// --- the launcher -----------------------------------------------------------------------------

const cloud = await startTestCloud({ stateDir: process.env.PELTO_E2E_CLOUD_STATE, port: Number(process.env.PELTO_E2E_CLOUD_PORT), httpsPort: Number(process.env.PELTO_E2E_CLOUD_HTTPS_PORT), log: () => {} });
const cloudCall = async (path) => (await fetch(cloud.url + path)).json();
const home = mkdtempSync(join(tmpdir(), 'pelto-bench-home-'));
mkdirSync(join(home, '.config'), { recursive: true });
mkdirSync(join(home, 'tmp'));
const env = { ...process.env, HOME: home, TMPDIR: join(home, 'tmp'), PELTO_TEST_AUTOMATION: '1' };
delete env.XDG_DATA_HOME;
delete env.XDG_CONFIG_HOME;

// Two apps "running": stand-in processes, recorded as the launcher records what it started.
const standIns = [];
for (const [app, version] of [['pelto-sarn', '2.4.0'], ['pelto-quillet', '3.1.0']]) {
  const folder = join(home, '.local/share/pelto/apps', app);
  mkdirSync(folder, { recursive: true });
  // Each listens on a port, as a running app does, so that its card shows its address.
  const child = spawn(process.execPath, ['-e', "require('net').createServer().listen(0); setInterval(() => {}, 1e9);"], {
    stdio: 'ignore',
    detached: true,
  });
  standIns.push(child);
  const since = new Date(Math.floor(startedAt(child.pid) / 1000) * 1000).toISOString().replace('.000Z', '+00:00');
  writeFileSync(
    join(folder, '.pelto-release.json'),
    JSON.stringify({ platform: app, version, releaseId: null, installedAt: since }, null, 2),
  );
  writeFileSync(join(folder, '.pelto-process.json'), JSON.stringify({ pid: child.pid, startedAt: since }));
}

const driver = await startDriver(env);
const launcherPid = () => {
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number)) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === binary) return pid;
    } catch {
      // Gone.
    }
  }
  return null;
};
async function click(session, xpath) {
  const element = await session.find(xpath);
  await session.waitFor(() => element.enabled(), { what: `${xpath} enabled` });
  await element.click();
}
const button = (label) => `//button[normalize-space(.)=${xpathText(label)}]`;
const catalogueShown = (session) =>
  session.waitFor(async () => session.execute('return performance.getEntriesByName("pelto:catalogue").length > 0;'), {
    what: 'the catalogue',
    timeoutMs: 120_000,
  });

// --- the probe ----------------------------------------------------------------------------------

const probing = Boolean(process.env.PELTO_BENCH_PROBE);
async function probeEntries(session) {
  const entries = await session.execute(
    'return performance.getEntries().map((e) => [e.entryType, e.name.slice(-40), Math.round(e.startTime), Math.round(e.duration)]);',
  );
  for (const entry of entries) console.log('probe:', entry.join(' '));
}
async function probeAnimations(session, when) {
  const running = await session.execute(
    'return document.getAnimations().map((a) => [a.animationName, a.playState, String(a.effect?.target?.className)]);',
  );
  console.log(`probe: animations ${when}:`, JSON.stringify(running));
}
async function probeAtRest(session, pid) {
  await probeProcesses(pid);
  await probeAnimations(session, 'at rest');
  const without = async (label, css) => {
    await session.execute(`document.getElementById('probe')?.remove(); const s = document.createElement('style'); s.id = 'probe'; s.textContent = arguments[0]; document.head.append(s);`, css);
    console.log(`probe: ${label}: ${(await cpuPercent(pid, 20)).toFixed(1)} %`);
  };
  const still = '*, *::before, *::after { animation: none !important; }';
  await without('no animations', still);
  await without('no animations, no uptime', `${still} .uptime { display: none !important; }`);
  await session.execute(`document.getElementById('probe').remove();`);
}

// Once: sign in, so that every later start is a returning user's.
{
  const session = await Session.start(driver.url, binary);
  await (await session.find("//input[@id='contato']")).type('loja@pelto.test');
  await click(session, button('Receber código'));
  const codeField = await session.find("//input[@id='codigo']");
  const { code } = await cloudCall('/__test/otp?destination=loja%40pelto.test');
  await codeField.type(code);
  await click(session, button('Entrar'));
  await catalogueShown(session);
  await session.end();
}

const figures = { line: [], uiFiles: [], origin: [], firstScreen: [], catalogue: [] };
let atRest = null;
for (let i = 0; i < starts; i++) {
  figures.line.push(await barePaint('one-line.html', env));
  figures.uiFiles.push(await barePaint('index.html', env));
  const session = await Session.start(driver.url, binary);
  await catalogueShown(session);
  const pid = launcherPid();
  const start = startedAt(pid);
  const marks = await session.execute(`return {
    origin: performance.timeOrigin,
    paint: performance.getEntriesByName('first-contentful-paint')[0]?.startTime,
    catalogue: performance.getEntriesByName('pelto:catalogue')[0].startTime,
  };`);
  if (probing && i === 0) await probeEntries(session);
  figures.origin.push(marks.origin - start);
  figures.firstScreen.push(marks.origin + marks.paint - start);
  figures.catalogue.push(marks.origin + marks.catalogue - start);
  if (i === 0) {
    await sleep(5000); // the start's own work settles
    const shown = await cpuPercent(pid, 30);
    const rss = rssKiB(tree(pid));
    if (probing) await probeAtRest(session, pid);
    await click(session, "//button[@aria-label='Mais ações']");
    await click(session, `//*[@role='menuitem'][normalize-space(.)=${xpathText('Configurar')}]`);
    await session.find("//*[@role='dialog']");
    await sleep(2000);
    if (probing) await probeAnimations(session, 'with the dialog');
    const dialog = await cpuPercent(pid, 30);
    await session.pressKey('\uE00C');
    await session.command('POST', '/window/minimize', {});
    await sleep(2000);
    const hidden = await cpuPercent(pid, 30);
    if (probing) await probeProcesses(pid);
    atRest = { rssMiB: rss / 1024, shown, dialog, hidden };
  }
  await session.end();
}

const ms = (v) => `${Math.round(v)} ms`;
console.log(`paired starts: ${starts}`);
for (const [name, values] of Object.entries(figures)) console.log(`  ${name}: ${values.map(ms).join(', ')}`);
console.log(`bare window, one-line page painted:        ${ms(median(figures.line))}`);
console.log(`bare window, the UI's sign-in painted:      ${ms(median(figures.uiFiles))}`);
console.log(`launcher, first screen painted:            ${ms(median(figures.firstScreen))}  (${(median(figures.firstScreen) / median(figures.line)).toFixed(2)}x the one-line page)`);
console.log(`launcher, catalogue painted:               ${ms(median(figures.catalogue))}  (${(median(figures.catalogue) / median(figures.uiFiles)).toFixed(2)}x the UI's sign-in in the bare window)`);
console.log(`launcher process tree at rest: ${atRest.rssMiB.toFixed(0)} MiB resident`);
console.log(`  processor, catalogue shown (two apps running): ${atRest.shown.toFixed(1)} % of one core`);
console.log(`  processor, a dialog open:                      ${atRest.dialog.toFixed(1)} % of one core`);
console.log(`  processor, window minimized:                  ${atRest.hidden.toFixed(1)} % of one core`);

driver.child.kill('SIGTERM');
await ended(driver.child);
for (const child of standIns) child.kill('SIGKILL');
await cloud.close();
server.close();
rmSync(home, { recursive: true, force: true, maxRetries: 10 });
