import { readFileSync } from 'node:fs';

// Build settings of the UI, read from the environment when the UI is built. Each has the value a
// normal build ships with, written once for the backend's build and this one in
// config/build-defaults.json; test builds and the development launcher point them at the test cloud.
// Names (all optional):
//   PELTO_CLOUD_API_URL     origin of the cloud API (no path, no trailing slash)
//   PELTO_ERROR_REPORT_URL  origin the error reports go to (the cloud's, unless set); set empty,
//                           the UI reports nothing, as the backend built with it
//   PELTO_ERROR_REPORT_KEY  public client key of the error-report endpoint, 32 lowercase hex
//                           digits; the backend is built with the same value
//   PELTO_DOCS_URL          base address of the documentation site (no trailing slash)
//   PELTO_TERMS_URL         address of the terms-of-use page
//   PELTO_PRIVACY_URL       address of the privacy-policy page

// The program's version, read from the project's CMakeLists.txt.
export { readLauncherVersion } from './launcher-version.mjs';

export interface BuildSettings {
  cloudApiUrl: string;
  // Empty when reporting is off.
  errorReportUrl: string;
  errorReportKey: string;
  docsUrl: string;
  termsUrl: string;
  privacyUrl: string;
}

type Defaults = Omit<BuildSettings, 'errorReportUrl'>;

// The defaults of config/build-defaults.json that the UI uses (the file also holds the backend's).
function readDefaults(): Defaults {
  const file: Record<string, unknown> = JSON.parse(
    readFileSync(new URL('../config/build-defaults.json', import.meta.url), 'utf8'),
  );
  const text = (key: keyof Defaults): string => {
    const value = file[key];
    if (typeof value !== 'string') throw new Error(`config/build-defaults.json: no text ${key}`);
    return value;
  };
  return {
    cloudApiUrl: text('cloudApiUrl'),
    errorReportKey: text('errorReportKey'),
    docsUrl: text('docsUrl'),
    termsUrl: text('termsUrl'),
    privacyUrl: text('privacyUrl'),
  };
}

function isLoopbackHost(host: string): boolean {
  return host === '127.0.0.1' || host === 'localhost' || host === '[::1]';
}

// HTTPS, or plain HTTP only towards this machine (the test cloud).
function checkedUrl(name: string, value: string, originOnly: boolean): string {
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`${name}: not an address: ${value}`);
  }
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && isLoopbackHost(url.hostname))) {
    throw new Error(`${name}: must be https (http only on loopback): ${value}`);
  }
  if (url.username || url.password) throw new Error(`${name}: must not carry a user: ${value}`);
  if (value.endsWith('/')) throw new Error(`${name}: no trailing slash: ${value}`);
  if (originOnly && value !== url.origin) throw new Error(`${name}: origin only, no path: ${value}`);
  return value;
}

function checkedKey(name: string, value: string): string {
  if (!/^[0-9a-f]{32}$/.test(value)) throw new Error(`${name}: must be 32 lowercase hexadecimal digits`);
  return value;
}

export function readBuildSettings(env: Record<string, string | undefined>): BuildSettings {
  const defaults = readDefaults();
  const pick = (name: string, fallback: string) => {
    const value = env[name]?.trim();
    return value ? value : fallback;
  };
  const cloudApiUrl = checkedUrl('PELTO_CLOUD_API_URL', pick('PELTO_CLOUD_API_URL', defaults.cloudApiUrl), true);
  // The launcher's build passes its report base always, empty when the build reports nothing.
  const reportingOff = env.PELTO_ERROR_REPORT_URL !== undefined && env.PELTO_ERROR_REPORT_URL.trim() === '';
  return {
    cloudApiUrl,
    errorReportUrl: reportingOff
      ? ''
      : checkedUrl('PELTO_ERROR_REPORT_URL', pick('PELTO_ERROR_REPORT_URL', cloudApiUrl), true),
    errorReportKey: checkedKey('PELTO_ERROR_REPORT_KEY', pick('PELTO_ERROR_REPORT_KEY', defaults.errorReportKey)),
    docsUrl: checkedUrl('PELTO_DOCS_URL', pick('PELTO_DOCS_URL', defaults.docsUrl), false),
    termsUrl: checkedUrl('PELTO_TERMS_URL', pick('PELTO_TERMS_URL', defaults.termsUrl), false),
    privacyUrl: checkedUrl('PELTO_PRIVACY_URL', pick('PELTO_PRIVACY_URL', defaults.privacyUrl), false),
  };
}
