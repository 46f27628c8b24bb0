import { describe, expect, it } from 'vitest';
import { readBuildSettings } from '../../build-settings';
import { errorReportDsn } from '../../src/errors/errorReporting';

describe('build settings', () => {
  it('gives a normal build the maker addresses', () => {
    expect(readBuildSettings({})).toEqual({
      cloudApiUrl: 'https://api.usepelto.com',
      errorReportUrl: 'https://api.usepelto.com',
      errorReportKey: '5c0e2a7f9b8d4e61a3f07c2d9e4b1a68',
      docsUrl: 'https://docs.usepelto.com',
      termsUrl: 'https://usepelto.com/termos-de-uso',
      privacyUrl: 'https://usepelto.com/politica-de-privacidade',
    });
  });

  it('takes the test cloud on loopback, and its origin for error reports', () => {
    const s = readBuildSettings({ PELTO_CLOUD_API_URL: 'http://127.0.0.1:8787' });
    expect(s.cloudApiUrl).toBe('http://127.0.0.1:8787');
    expect(s.errorReportUrl).toBe('http://127.0.0.1:8787');
  });

  it('reports nothing when the error-report address is set empty, as the backend built with it', () => {
    const s = readBuildSettings({ PELTO_CLOUD_API_URL: 'https://staging.example.com', PELTO_ERROR_REPORT_URL: '' });
    expect(s.cloudApiUrl).toBe('https://staging.example.com');
    expect(s.errorReportUrl).toBe('');
    expect(errorReportDsn(s.errorReportUrl, s.errorReportKey)).toBeNull();
  });

  it.each([
    ['plain http off loopback', { PELTO_CLOUD_API_URL: 'http://api.example.com' }, 'https'],
    ['a path on the cloud origin', { PELTO_CLOUD_API_URL: 'https://api.example.com/v1' }, 'origin only'],
    ['a trailing slash', { PELTO_DOCS_URL: 'https://docs.example.com/' }, 'trailing slash'],
    ['a user in the address', { PELTO_TERMS_URL: 'https://u:p@example.com/termos' }, 'user'],
    ['no address at all', { PELTO_PRIVACY_URL: 'privacidade' }, 'not an address'],
    ['another scheme', { PELTO_DOCS_URL: 'file:///etc' }, 'https'],
    ['an error-report key in upper case', { PELTO_ERROR_REPORT_KEY: '5C0E2A7F9B8D4E61A3F07C2D9E4B1A68' }, '32 lowercase'],
    ['a short error-report key', { PELTO_ERROR_REPORT_KEY: '5c0e2a7f' }, '32 lowercase'],
  ])('refuses %s', (_name, env, message) => {
    expect(() => readBuildSettings(env)).toThrow(message);
  });
});
