// The benchmark's page, the same for the framework and for a bare WebKitGTK window: the bridge
// when the framework put it there, else the bare script message handler "bench".
const bare = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bench;
const invoke = window.__PELTO__
  ? (cmd, args) => window.__PELTO__.invoke(cmd, args || {})
  : (cmd, args) => bare.postMessage({ cmd, args: args || {} });
const listen = window.__PELTO__ ? window.__PELTO__.listen : null;
const scenario = new URLSearchParams(location.search).get('scenario') || 'startup';

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

async function startup() {
  await invoke('ping', {});
  await invoke('ready', {});
}

async function roundtrip() {
  const times = [];
  for (let i = 0; i < 200; i += 1) await invoke('echo', { i });  // warm-up
  for (let i = 0; i < 10000; i += 1) {
    const start = performance.now();
    await invoke('echo', { i });
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  await invoke('result', { p50: percentile(times, 50), p99: percentile(times, 99), max: times[times.length - 1] });
}

async function events() {
  const count = 5000;
  let received = 0;
  let inOrder = true;
  let maxGap = 0;
  let last = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    maxGap = Math.max(maxGap, now - last);
    last = now;
  }, 10);
  const done = new Promise((resolve) => {
    listen('download-progress', (p) => {
      if (p.downloaded !== received) inOrder = false;
      received += 1;
      if (received === count) resolve();
    });
  });
  await new Promise((resolve) => setTimeout(resolve, 200));
  last = performance.now();
  maxGap = 0;
  const start = performance.now();
  await invoke('burst', { count });
  await done;
  const elapsed = performance.now() - start;
  await new Promise((resolve) => setTimeout(resolve, 100));
  clearInterval(timer);
  await invoke('result', { received, inOrder, elapsed, maxTimerGap: maxGap });
}

({ startup, roundtrip, events })[scenario]().catch((error) => invoke('result', { error: String(error) }));
