// The test cloud's own packages: the Node.js runtime's bin/node is a shell script that runs the
// node the cloud names, which lives wherever the clone or the tools folder happens to be.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { buildPackage, ensureKey, nodeRuntimeFiles } from '../../../tools/test-cloud/packages.mjs';

describe("the test cloud's Node.js runtime", () => {
  let dir = '';
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  // The folder of the state and of the node holds a space and a single quote; the node's own
  // name, each of these.
  it.each([
    ['a single quote', "it's node"],
    ['the text that escapes a quote', "a'\\''b"],
    ['what a shell would expand', '$HOME `id` "q" \\ *'],
  ])('runs the node it names, with its arguments, when the path holds %s', (_case, name) => {
    dir = mkdtempSync(join(tmpdir(), "pelto cloud's "));
    const node = join(dir, name);
    symlinkSync(process.execPath, node);
    const state = join(dir, 'state');
    const built = buildPackage(state, ensureKey(state), 'pelto-node', '20.0.0', {
      kind: 'tar.gz',
      files: nodeRuntimeFiles(node),
    });
    const tree = join(dir, 'tree');
    mkdirSync(tree);
    execFileSync('tar', ['-xzf', built.file, '-C', tree]);

    // The name it was started by, and its arguments.
    const script = 'process.argv0 + "|" + process.argv.slice(1).join("|")';
    const out = execFileSync(join(tree, 'bin', 'node'), ['-p', script, 'a b', "c'd"], { encoding: 'utf8' });
    expect(out).toBe(`${node}|a b|c'd\n`);
  });
});
