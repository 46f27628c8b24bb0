import { describe, expect, it } from 'vitest';
import { isNewerVersion } from '../../src/catalog/version';

describe('isNewerVersion (latest over installed)', () => {
  const cases: Array<[string, string, string, boolean]> = [
    ['a higher patch line', '1.2.0', '1.1.9', true],
    ['a leading v on latest', 'v1.3.0', '1.2.9', true],
    ['blanks around both', ' 1.3.0 ', '\t1.2.9\n', true],
    ['a pre-release ranks below its release', '1.2.0-beta.1', '1.2.0', false],
    ['a release ranks above its pre-release', '1.2.0', '1.2.0-beta.1', true],
    ['pre-releases compare by identifiers', '1.2.0-beta.11', '1.2.0-beta.2', true],
    ['build parts are ignored', '1.2.0+build.5', '1.2.0', false],
    ['the same version', '1.2.0', '1.2.0', false],
    ['an older latest', '1.0.0', '1.2.0', false],
    ['two parts is no version', '1.2', '1.0.0', false],
    ['an empty latest', '', '1.0.0', false],
    ['an empty latest over nothing valid', '', 'x', false],
    ['an installed text that is no version', '2.0.0', 'desconhecida', true],
    ['an empty installed', '2.0.0', '', true],
    ['leading zeros are no version', '01.2.0', '1.0.0', false],
    ['leading zeros in installed', '1.2.0', '1.02.0', true],
    ['a number past 2^53-1', '9007199254740992.0.0', '1.0.0', false],
    ['2^53-1 itself', '9007199254740991.0.0', '1.0.0', true],
    ['longer than 256 characters', `1.0.0-${'a'.repeat(300)}`, '0.0.1', false],
    ['the loose form "=1.2.3" is refused', '=2.0.0', '1.0.0', false],
  ];
  it.each(cases)('%s', (_name, latest, installed, expected) => {
    expect(isNewerVersion(latest, installed)).toBe(expected);
  });
});
