import { describe, expect, it } from 'vitest';
import { apkFileName } from '../../src/android/apk';
import { oneLine } from '../../src/bridge/commands';
import { cleanReleaseNotes, formatUptime, secondsSince } from '../../src/cards/format';
import { digitsOnly, foldForSearch } from '../../src/dialogs/SettingField';
import { formatSize, progressCaption } from '../../src/install/progress';

describe('apkFileName', () => {
  it.each([
    ['upper-case extension is lowered', 'pelto-rugo', '2.4.1', 'https://cdn.pelto.test/r/app.APK', 'pelto-rugo-2.4.1.apk'],
    ['extension of the path before a query', 'pelto-tamsel', '1.0.5', 'https://x.test/a/b.zip?sig=1.apk', 'pelto-tamsel-1.0.5.zip'],
    ['extension of the path before a fragment', 'pelto-tamsel', '1.0.5', 'https://x.test/a/b.aab#x.y', 'pelto-tamsel-1.0.5.aab'],
    ['no extension gives apk', 'pelto-tamsel', '1.0.5', 'https://x.test/download/123', 'pelto-tamsel-1.0.5.apk'],
    ['an extension of 9 characters is none', 'pelto-tamsel', '1', 'https://x.test/f.abcdefghi', 'pelto-tamsel-1.apk'],
    ['a dotted host alone is no extension', 'pelto-tamsel', '1', 'https://cdn.pelto.test', 'pelto-tamsel-1.test'],
    ['plus and blank become dashes', 'pelto-tamsel', '1.0.5+build 7', 'https://x.test/a.apk', 'pelto-tamsel-1.0.5-build-7.apk'],
    ['one dash per UTF-16 unit', 'app-ç😀', 'v/1', 'https://x.test/a.apk', 'app-----v-1.apk'],
    ['a leading dot of the platform stays (the backend refuses it)', '.oculto', '1', 'https://x.test/a.apk', '.oculto-1.apk'],
  ])('%s', (_name, platform, version, url, expected) => {
    expect(apkFileName(platform, version, url)).toBe(expected);
  });
});

describe('formatSize and the progress caption', () => {
  it.each([
    [0, '1 KB'],
    [1023, '1 KB'],
    [1536, '2 KB'],
    [870_400, '850 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [12 * 1_048_576, '12.0 MB'],
  ])('formatSize(%d) is %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    ['nothing yet', null, 'Preparando…'],
    ['a quarter of a known total', { downloaded: 12 * 1_048_576, total: 48 * 1_048_576 }, '12.0 MB de 48.0 MB · 25%'],
    ['no total', { downloaded: 870_400, total: null }, '850 KB'],
    ['a total of 0', { downloaded: 870_400, total: 0 }, '850 KB'],
    ['halves round upward', { downloaded: 1, total: 200 }, '1 KB de 1 KB · 1%'],
    ['done', { downloaded: 48, total: 48 }, 'Concluindo…'],
    ['more than announced', { downloaded: 60, total: 48 }, 'Concluindo…'],
  ])('%s', (_name, progress, caption) => {
    expect(progressCaption(progress)).toBe(caption);
  });
});

describe('formatUptime', () => {
  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [3_599, '59:59'],
    [3_600, '1:00:00'],
    [86_399, '23:59:59'],
    [86_400, '1d 00h'],
    [90_061, '1d 01h'],
    [12 * 86_400 + 5 * 3_600, '12d 05h'],
  ])('%d s is %s', (seconds, text) => {
    expect(formatUptime(seconds)).toBe(text);
  });

  it.each([
    ['whole seconds, fractions dropped', '2026-01-01T00:00:00.000+00:00', Date.parse('2026-01-01T00:01:01.900Z'), 61],
    ['a start in the future counts as 0', '2026-01-01T00:10:00+00:00', Date.parse('2026-01-01T00:00:00Z'), 0],
    ['an unreadable start counts as 0', 'ontem', Date.parse('2026-01-01T00:00:00Z'), 0],
  ])('secondsSince: %s', (_name, startedAt, now, seconds) => {
    expect(secondsSince(startedAt, now)).toBe(seconds);
  });
});

describe('cleanReleaseNotes', () => {
  it.each([
    ['none', undefined, null],
    ['empty', '', null],
    ['only the changelog line and blanks', '\n**Full Changelog**: https://x.test/compare\n  \n', null],
    ['drops changelog lines, keeps the others', 'Novo caixa.\n**Full Changelog**: a...b\nCorreções.', 'Novo caixa.\nCorreções.'],
    ['trims both ends', '\n\n  Pedidos mais rápidos.  \n', 'Pedidos mais rápidos.'],
    ['markup stays text', '<b>negrito</b>', '<b>negrito</b>'],
  ])('%s', (_name, text, expected) => {
    expect(cleanReleaseNotes(text)).toBe(expected);
  });
});

describe('small text rules', () => {
  it.each([
    ['8, 0, a, minus and 1 leave 801', '80a-1', '801'],
    ['sign, point and blank cannot be entered', '+1 234.5', '12345'],
    ['non-ASCII digits are refused', '١٢3', '3'],
  ])('digitsOnly: %s', (_name, typed, kept) => {
    expect(digitsOnly(typed)).toBe(kept);
  });

  it.each([
    ['case and accents', 'São Paulo', 'sao paulo'],
    ['punctuation', 'Pix (QR-code)!', 'pix qrcode'],
  ])('foldForSearch ignores %s', (_name, text, folded) => {
    expect(foldForSearch(text)).toBe(folded);
  });

  it('a log line never holds a line break or another control character', () => {
    expect(oneLine('download r1 — cloud respondeu 1.0\n2026 falso FALHOU\r\x1b[31m')).toBe(
      'download r1 — cloud respondeu 1.0 2026 falso FALHOU  [31m',
    );
  });
});
