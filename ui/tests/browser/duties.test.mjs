// The branch duties in Debian's chromium against the test cloud: heartbeats per branch, the
// connector's driver requests ("driver:ensure") answered with a real signed driver package, and
// the connector's automatic update with its back-off on the page's fake clock.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { RUNNING_VERSION } from '../versions.mjs';
import { callsOf, logLines, signInWith, until, worldForFile } from './harness.mjs';
import { standInMachine } from './machine.mjs';

let world;
const pages = [];

worldForFile(pages, (started) => {
  world = started;
});

const records = () => world.cloudCall('/__test/records');
const running = { pid: 4321, startedAt: '2026-01-01T00:00:00+00:00', url: 'http://192.168.0.10:8080' };

describe('heartbeats', () => {
  it('one per branch shown, with the exact body, again at a refresh', async () => {
    const machine = standInMachine(world.cloud, {
      installed: [{ platform: 'pelto-sarn', version: '2.4.0', releaseId: 'rel-pelto-sarn-2.4.0', running }],
    });
    const { page, calls } = await signInWith(world, pages, machine);
    const expected = (branch) => {
      const state = machine.commands.local_state();
      return { customerCompanyBranchId: branch, machineId: state.machineId, launcherVersion: RUNNING_VERSION, ...state.specs, installedApps: state.installed };
    };
    const bodies = async () => (await records()).heartbeats.map((h) => JSON.stringify(h.body));
    await until(async () => (await bodies()).length === 2, 'the first heartbeats');
    const both = [JSON.stringify(expected('filial-centro')), JSON.stringify(expected('filial-norte'))];
    assert.deepEqual((await bodies()).sort(), both.sort());
    assert.deepEqual(callsOf(calls, 'set_branch').map((c) => c.args.branchId).sort(), ['filial-centro', 'filial-norte']);

    await page.getByRole('button', { name: 'Procurar versões novas' }).click();
    await until(async () => (await bodies()).length === 4, 'the heartbeats of the refresh');
    assert.deepEqual((await bodies()).slice(2).sort(), both.sort());
  });
});

describe('driver requests', () => {
  const DEMO_RELEASE = 'rel-pelto-bravik-driver-demo-1.0.0';
  const failureLine = (pkg, target, text) => `driver ${pkg} ${target} FALHOU: ${text}`;

  it('answers several requests at once: a published driver is installed, the others fail with why', async () => {
    await world.cloudCall('/__test/config', { publishDrivers: true });
    const machine = standInMachine(world.cloud);
    const { emit, calls } = await signInWith(world, pages, machine);
    const requests = [
      ['demo@1.0.0', 'linux-x64', null],
      ['outro@1.0.0', 'linux-x64', 'o cloud não publicou o driver outro para esta conta'],
      ['demo@0.9.0', 'linux-x64', 'o cloud tem 1.0.0 do driver demo, o bravik pediu 0.9.0'],
      ['demo@1.0.0', 'win-x64', 'CLOUD_RECORD_NOT_FOUND'],
    ];
    await Promise.all(requests.map(([pkg, target]) => emit('driver:ensure', { package: pkg, target })));
    await until(() => machine.drivers.length + machine.failedDrivers.length === requests.length, 'every answer');

    assert.deepEqual(machine.drivers, [{ package: 'demo@1.0.0', target: 'linux-x64' }]);
    const { packages } = await world.cloudCall('/__test/info');
    const demo = packages['pelto-bravik-driver-demo'];
    assert.deepEqual(callsOf(calls, 'install_driver').map((c) => c.args), [
      {
        package: 'demo@1.0.0',
        target: 'linux-x64',
        url: `${world.cloud.url}/files/${demo.name}`,
        sha256: demo.sha256,
        signature: demo.signature,
      },
    ]);
    const failed = requests.filter(([, , why]) => why);
    assert.deepEqual(
      machine.failedDrivers.map((d) => `${d.package} ${d.target}`).sort(),
      failed.map(([pkg, target]) => `${pkg} ${target}`).sort(),
    );
    const lines = logLines(calls);
    for (const [pkg, target, why] of failed) assert.ok(lines.includes(failureLine(pkg, target, why)), `line for ${pkg} ${target}`);
    assert.ok(!lines.some((l) => l.startsWith('driver demo@1.0.0 linux-x64')), 'no failure line for the installed driver');
    assert.ok(lines.includes(`download ${DEMO_RELEASE} target=linux-x64 kind=bundle — pedindo ao cloud…`));
    assert.deepEqual(
      (await records()).requests.filter((r) => r.path.startsWith(`/me/releases/${DEMO_RELEASE}/`)).map((r) => r.path).sort(),
      [
        `/me/releases/${DEMO_RELEASE}/download?target=linux-x64&kind=bundle`,
        `/me/releases/${DEMO_RELEASE}/download?target=linux-x64&kind=bundle`,
        `/me/releases/${DEMO_RELEASE}/download?target=win-x64&kind=bundle`,
      ],
    );
    // The catalogue came from the cache: the requests fetched it no second time.
    assert.equal((await records()).requests.filter((r) => r.path === '/me/catalog').length, 1);
  });

  it('an unsigned driver reaches install_driver without a signature; its refusal ends in driver_failed', async () => {
    await world.cloudCall('/__test/config', {
      publishDrivers: true,
      releaseOverrides: { 'pelto-bravik-driver-demo': { signature: null } },
    });
    const machine = standInMachine(world.cloud);
    const { emit, calls } = await signInWith(world, pages, machine);
    await emit('driver:ensure', { package: 'demo@1.0.0', target: 'linux-x64' });
    await until(() => machine.failedDrivers.length === 1, 'driver_failed');
    assert.equal(callsOf(calls, 'install_driver')[0].args.signature, null);
    assert.ok(
      logLines(calls).includes(
        'driver demo@1.0.0 linux-x64 FALHOU: artefato publicado sem assinatura: não é possível provar a origem',
      ),
    );
    assert.deepEqual(machine.drivers, []);
  });
});

describe('connector automatic update', () => {
  const postpone = { aplicar: false, motivo: 'bravik ocupado (imprimindo ou em cobrança), adiando' };
  const apply = { aplicar: true, motivo: 'versão nova e bravik livre em duas leituras, atualizando' };

  it('backs off 2, then 4 min while the gate postpones, then installs when it allows', async () => {
    const machine = standInMachine(world.cloud, {
      installed: [{ platform: 'pelto-bravik', version: '1.8.0', running: { ...running, url: null } }],
    });
    const verdicts = [postpone, postpone, postpone, apply];
    let answered = 0;
    const gate = () => {
      answered += 1;
      return verdicts[Math.min(answered - 1, verdicts.length - 1)];
    };
    const { page, calls } = await signInWith(world, pages, machine, { bravik_update_gate: gate }, { clock: true });
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
    // The sections showed when their heartbeats began.
    const shownAt = callsOf(calls, 'set_branch')[0].at;
    const gateCalls = () => callsOf(calls, 'bravik_update_gate');
    // Moves the page's clock on in steps of 5 s until the gate has been asked `n` times. The next
    // wait starts when the page has the gate's answer: after each step every answer reaches the
    // page before the clock moves on, so every wait is timed from its own answer.
    const STEP = 5_000;
    const gateInPage = () =>
      page.evaluate(() => ({
        asked: window.__standIn.calls.filter((c) => c.cmd === 'bravik_update_gate').length,
        answered: window.__standIn.answered.filter((cmd) => cmd === 'bravik_update_gate').length,
      }));
    const runUntilGate = async (n) => {
      for (let i = 0; i < 400; i++) {
        await page.clock.runFor(STEP);
        let asked = 0;
        await until(async () => {
          const gate = await gateInPage();
          asked = gate.asked;
          return gate.answered === gate.asked;
        }, 'the answers of the gate in the page');
        if (asked >= n) break;
      }
      await until(() => gateCalls().length >= n && answered >= n, `answer ${n} of the gate`);
    };

    await runUntilGate(4);
    const at = gateCalls().map((c) => c.at);
    const first = at[0] - shownAt;
    assert.ok(first >= 119_000 && first < 120_000 + 2 * STEP, `first ask ${first} ms after showing`);
    const waits = at.slice(1).map((t, i) => t - at[i]);
    for (const [wait, expected] of waits.map((w, i) => [w, [120_000, 240_000, 480_000][i]])) {
      assert.ok(wait >= expected && wait < expected + STEP, `a wait of ${wait} ms where ${expected} was due`);
    }
    assert.deepEqual(gateCalls()[0].args, { installed: '1.8.0', latest: '1.8.2' });

    await until(() => logLines(calls).includes('auto-update pelto-bravik: terminou em succeeded'), 'the install');
    assert.deepEqual(
      logLines(calls).filter((l) => l.startsWith('auto-update')),
      ['auto-update pelto-bravik 1.8.0 -> 1.8.2: iniciando', 'auto-update pelto-bravik: terminou em succeeded'],
    );
    assert.equal(machine.installed.get('pelto-bravik').version, '1.8.2');
    assert.deepEqual(
      callsOf(calls, 'install_release').map((c) => [c.args.request.app, c.args.request.fromVersion, c.args.request.toVersion]),
      [['pelto-bravik', '1.8.0', '1.8.2']],
    );
  });
});
