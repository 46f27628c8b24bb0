// Benchmark, run by hand (`bash scripts/test-ui.sh --bench`): the time from a new window to the
// first catalogue drawn by a signed-in user whose session the keyring already holds, against
// the same measure for a static page of the same size that draws the same kind of section.
// Both pages come from the same loopback server; rounds take turns, medians are reported.

import { readdirSync, readFileSync, mkdtempSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { distDir, localState, signInByEmail, startStaticServer, startWorld } from './harness.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 20);

// What the UI's first view loads: the page, its script and its style sheet.
function servedBytes() {
  const assets = readdirSync(join(distDir, 'assets')).filter((f) => /\.(js|css)$/.test(f));
  return [join(distDir, 'index.html'), ...assets.map((f) => join(distDir, 'assets', f))]
    .map((file) => readFileSync(file).length)
    .reduce((a, b) => a + b, 0);
}

// A static page of `bytes` bytes: one branch section drawn by the markup, the rest an inert comment.
function writeStaticPage(dir, bytes) {
  mkdirSync(dir, { recursive: true });
  const head = '<!doctype html><html><head><meta charset="utf-8"><title>Pelto Suite</title></head><body>' +
    '<main><section class="branch-section"><h2>Loja Centro</h2><ul><li>pelto-sarn</li></ul></section></main>';
  const tail = '</body></html>';
  const filler = Math.max(0, bytes - head.length - tail.length - 7);
  writeFileSync(join(dir, 'index.html'), `${head}<!--${'x'.repeat(filler)}-->${tail}`);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// Timed from the new browser context, as the UI's side is (its context also gets the bridge).
async function timeToSection(browser, url) {
  const started = performance.now();
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'commit' });
  await page.locator('section.branch-section').first().waitFor();
  const elapsed = performance.now() - started;
  await context.close();
  return elapsed;
}

const world = await startWorld();
const staticDir = mkdtempSync(join(tmpdir(), 'pelto-static-page-'));
try {
  // Sign in once; later windows find the session in the stand-in keyring (localStorage).
  const first = await world.openPage({ state: localState() });
  await signInByEmail(world, first.page);
  await first.page.locator('section.branch-section').first().waitFor();
  const storage = await first.context.storageState();
  const uiOrigin = new URL(first.page.url()).origin;
  await first.context.close();
  const saved = storage.origins.find((o) => o.origin === uiOrigin)?.localStorage ?? [];

  const bytes = servedBytes();
  writeStaticPage(staticDir, bytes);
  const staticSite = await startStaticServer(staticDir);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });

  // The UI's page needs the stand-in bridge and the saved keyring: open it through the world,
  // which installs the bridge, after seeding localStorage.
  const uiTimes = [];
  const staticTimes = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const started = performance.now();
    const opened = await world.openPage({ state: localState(), seedStorage: saved });
    await opened.page.locator('section.branch-section').first().waitFor();
    uiTimes.push(performance.now() - started);
    await opened.context.close();
    staticTimes.push(await timeToSection(browser, `${staticSite.url}/`));
  }
  await browser.close();
  await staticSite.close();

  const ui = median(uiTimes);
  const flat = median(staticTimes);
  console.log(`served bytes of the first view: ${bytes}`);
  console.log(`new window → first catalogue: UI ${ui.toFixed(1)} ms, static page ${flat.toFixed(1)} ms, ratio ${(ui / flat).toFixed(2)}× (medians of ${ROUNDS})`);
} finally {
  rmSync(staticDir, { recursive: true, force: true });
  await world.close();
}
