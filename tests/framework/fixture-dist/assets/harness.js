// Test scenarios, chosen by ?scenario= in the page address. Each ends by calling the test
// command `report` with what it saw.
const bridge = window.__PELTO__;
const params = new URLSearchParams(location.search);
const report = (value) => bridge.invoke('report', value);
const settle = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ err: error }));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Waits until `done()` holds, looking every 20 ms, for at most `ceiling` ms.
const until = async (done, ceiling = 60000) => {
  const started = performance.now();
  while (!done() && performance.now() - started < ceiling) await sleep(20);
};
// Returns once the program has answered the policy question of every navigation the page
// started before: it takes this synchronous request of its own pages after those.
const navigationsSettled = () => {
  const request = new XMLHttpRequest();
  request.open('GET', '/', false);
  request.send();
};

const toBase64 = (buffer) => {
  let text = '';
  const bytes = new Uint8Array(buffer);
  for (let i = 0; i < bytes.length; i += 1) text += String.fromCharCode(bytes[i]);
  return btoa(text);
};

const scenarios = {
  async bridge() {
    const out = { name: 'bridge' };
    out.echo = await settle(bridge.invoke('echo', { a: 1, text: 'ação' }));
    out.pooled = await settle(bridge.invoke('pooled', { n: 2 }));
    out.fails = await settle(bridge.invoke('fails'));
    out.unknown = await settle(bridge.invoke('nao_existe'));
    out.refused = await settle(bridge.invoke('plugin:process|exit', { code: 3 }));
    out.unavailable = await settle(bridge.invoke('plugin:window|title'));
    out.version = await settle(bridge.invoke('plugin:app|version'));
    out.appName = await settle(bridge.invoke('plugin:app|name'));
    out.identifier = await settle(bridge.invoke('plugin:app|identifier'));
    out.fileUrl = await settle(bridge.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }));
    out.ftpUrl = await settle(bridge.invoke('plugin:opener|open_url', { url: 'ftp://example.com/x' }));

    // Events from a worker thread, in order and all of them.
    const count = Number(params.get('events') || '5000');
    let received = 0;
    let inOrder = true;
    const stop = bridge.listen('download-progress', (payload) => {
      if (payload.downloaded !== received) inOrder = false;
      received += 1;
    });
    let other = 0;
    const stopOther = bridge.listen('download-progress', () => { other += 1; });
    stopOther();
    out.burst = await settle(bridge.invoke('burst', { count }));
    await until(() => received >= count);
    out.events = { received, inOrder, removedListenerCalls: other };
    stop();
    // A listener added after the stop hears the next burst: once it has all of it, the stopped
    // one had every chance to hear it too.
    let later = 0;
    const stopLater = bridge.listen('download-progress', () => { later += 1; });
    await settle(bridge.invoke('burst', { count: 10 }));
    await until(() => later >= 10);
    stopLater();
    out.afterStop = received;
    await report(out);
  },

  async assets() {
    const out = { name: 'assets', files: {}, types: {}, fallbacks: {} };
    const paths = await bridge.invoke('paths');
    for (const path of paths) {
      const response = await fetch(path);
      out.files[path] = toBase64(await response.arrayBuffer());
      out.types[path] = response.headers.get('content-type');
    }
    for (const path of ['/', '/about', '/docs', '/docs/', '/nao/existe', '/assets/nada.js']) {
      const response = await fetch(path);
      out.fallbacks[path] = await response.text();
    }
    await report(out);
  },

  async navigate() {
    const out = { name: 'navigate' };
    const outside = params.get('outside');
    const link = (href, target) => {
      const a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      a.textContent = href;
      document.body.append(a);
      a.click();
    };
    out.opened = window.open(`${outside}/popup`) === null;
    const frame = document.createElement('iframe');
    frame.src = `${outside}/frame`;
    document.body.append(frame);
    out.reveal = await settle(bridge.invoke('plugin:opener|reveal_item_in_dir', { path: params.get('file') }));
    out.revealMissing = await settle(bridge.invoke('plugin:opener|reveal_item_in_dir', { path: '/nao/existe/mesmo' }));
    link(`${outside}/blank`, '_blank');
    link(`${outside}/same`);
    link('https://example.com/ajuda', '_blank');
    link('mailto:suporte@example.com', '_blank');
    location.href = `${outside}/location`;
    await sleep(0);
    navigationsSettled();
    out.href = location.href;
    await report(out);
  },

  async dialog() {
    const out = { name: 'dialog' };
    out.chosen = await settle(bridge.invoke('plugin:dialog|open', { directory: true, multiple: false, defaultPath: params.get('start') }));
    out.cancelled = await settle(bridge.invoke('plugin:dialog|open', { directory: true }));
    await report(out);
  },

  async updater() {
    const out = { name: 'updater', progress: 0 };
    const stop = bridge.listen('updater:progress', (p) => { out.progress += p.chunkLength; out.total = p.contentLength; });
    out.check = await settle(bridge.invoke('plugin:updater|check'));
    if (out.check.ok) {
      out.install = await settle(bridge.invoke('plugin:updater|install', { rid: out.check.ok.rid }));
      out.download = await settle(bridge.invoke('plugin:updater|download', { rid: out.check.ok.rid }));
      out.installed = await settle(bridge.invoke('plugin:updater|install', { rid: out.check.ok.rid }));
    }
    stop();
    await report(out);
  },

  async dispatch() {
    const out = { name: 'dispatch' };
    const progress = [];
    const drivers = [];
    const stopProgress = bridge.listen('download-progress', (p) => progress.push(p));
    const stopDrivers = bridge.listen('driver:ensure', (p) => drivers.push({ keys: Object.keys(p), payload: p }));
    out.instant = await settle(bridge.invoke('agora', { x: 'y' }));
    out.pooled = await settle(bridge.invoke('no_pool', { platform: 'pelto-sarn' }));
    out.fails = await settle(bridge.invoke('falha'));
    out.panics = await settle(bridge.invoke('panico'));
    out.unknown = await settle(bridge.invoke('sumido'));
    out.otherCase = await settle(bridge.invoke('AGORA'));
    out.trailingBlank = await settle(bridge.invoke('agora '));
    out.overlap = await settle(Promise.all([bridge.invoke('espera', { id: 1 }), bridge.invoke('espera', { id: 2 })]));
    out.progressAnswer = await settle(bridge.invoke('progresso'));
    out.driverAnswer = await settle(bridge.invoke('driver'));
    await until(() => progress.length >= 3 && drivers.length >= 1);
    stopProgress();
    stopDrivers();
    out.progress = progress;
    out.drivers = drivers;
    await report(out);
  },

  async restart() {
    await report({ name: 'restart' });
    // The test puts the new program in place first, as an update would have.
    await settle(bridge.invoke('before_restart'));
    await bridge.invoke('plugin:process|restart');
  },

  async idle() {
    await report({ name: 'idle' });
  },
};

const scenario = scenarios[params.get('scenario') || 'idle'];
scenario().catch((error) => report({ name: 'error', error: String(error && error.stack ? error.stack : error) }));
