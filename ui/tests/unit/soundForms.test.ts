import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { holdSecrets, redactSecrets } from '../../src/security/secrets';

const srcDir = join(__dirname, '..', '..', 'src');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

describe('the UI source', () => {
  const files = sources(srcDir);
  it.each([
    ['inserts no HTML', /dangerouslySetInnerHTML|\.innerHTML|\.outerHTML|insertAdjacentHTML|document\.write/],
    ['writes nothing to the console', /\bconsole\.(log|info|warn|error|debug|trace)\b/],
  ])('%s', (_name, pattern) => {
    expect(files.length).toBeGreaterThan(10);
    const offenders = files.filter((file) => pattern.test(readFileSync(file, 'utf8')));
    expect(offenders).toEqual([]);
  });
});

describe('redactSecrets', () => {
  it.each([
    ['a held token anywhere in the text', 'falhou com at_0123456789abcdef no meio', 'falhou com [oculto] no meio'],
    ['both held tokens', 'rt_fedcba9876543210/at_0123456789abcdef', '[oculto]/[oculto]'],
    ['a bearer header with any token', 'authorization: Bearer abc.def-ghi_jkl', 'authorization: Bearer [oculto]'],
    ['text without secrets is unchanged', 'instalar pelto-sarn — clicado', 'instalar pelto-sarn — clicado'],
  ])('cuts %s', (_name, text, expected) => {
    holdSecrets(['at_0123456789abcdef', 'rt_fedcba9876543210']);
    expect(redactSecrets(text)).toBe(expected);
  });
});
