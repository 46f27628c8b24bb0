// The UI's error reports: the browser client of the error-report endpoint, started once when the
// page loads, reports uncaught errors and unhandled rejections by itself; `reportApiFailure`
// adds the cloud calls that got no answer, a 403, or a server failure, as tagged messages. The
// own code captures nothing else and sets no user, tag or breadcrumb anywhere else.

import { captureMessage, init, withScope, type SeverityLevel } from '@sentry/browser';
import { setApiFailureReporter } from '../api/client';
import type { ApiFailure } from '../api/errors';
import { LAUNCHER_PLATFORM, LAUNCHER_VERSION, settings } from '../settings';
import { scrubBreadcrumb, scrubEvent } from './scrub';

export const PROJECT_ID = 9;
export const RELEASE = `${LAUNCHER_PLATFORM}@${LAUNCHER_VERSION}`;
export const ENVIRONMENT = 'production';
export const REPORTING_ENVIRONMENTS: readonly string[] = ['production', 'staging'];

let reportingEnabled = false;

// The DSN for a base address: the base with the public key as its user and the project number
// as its last path segment, without query or fragment; null when the base is not a URL.
export function errorReportDsn(base: string, key: string = settings.errorReportKey): string | null {
  let url: URL;
  try {
    url = new URL(base);
  } catch {
    return null;
  }
  url.username = key;
  url.pathname = `${url.pathname.replace(/\/+$/, '')}/${PROJECT_ID}`;
  url.search = '';
  url.hash = '';
  return url.toString();
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const DIGITS = /^[0-9]+$/;

// The route of a path: the query cut off, and every id segment (a UUID, or digits only) made
// ":id", so that reports of one route group together whatever record they named.
export function normalizeRoute(path: string): string {
  const route = path
    .split('?')[0]!
    .split('/')
    .map((segment) => (UUID.test(segment) || DIGITS.test(segment) ? ':id' : segment))
    .join('/');
  return route === '' ? '/' : route;
}

export interface ApiFailureReport {
  level: SeverityLevel;
  tags: Record<string, string>;
  message: string;
}

// What one failed cloud call reports: no answer (status 0), a 403 or a server failure; every
// other status, 401, 404, 426 and 429 among them, reports nothing.
export function apiFailureReport(failure: ApiFailure): ApiFailureReport | null {
  const { status } = failure;
  if (status !== 0 && status !== 403 && status < 500) return null;
  const method = failure.method.toUpperCase();
  const route = normalizeRoute(failure.path);
  const tags: Record<string, string> = {
    'pelto.kind': 'api',
    'pelto.method': method,
    'pelto.route': route,
    'pelto.status': status === 0 ? 'network' : String(status),
  };
  if (typeof failure.code === 'string' && failure.code !== '') tags['pelto.code'] = failure.code;
  return {
    level: status === 403 ? 'warning' : 'error',
    tags,
    message: status === 0 ? `Falha de rede ${method} ${route}` : `${status} ${method} ${route}`,
  };
}

// Reports one failed cloud call, in a scope of its own so that its level and tags belong to this
// message alone. Returns at once and never throws; dropped while reporting is off.
export function reportApiFailure(failure: ApiFailure): void {
  if (!reportingEnabled) return;
  try {
    const report = apiFailureReport(failure);
    if (!report) return;
    withScope((scope) => {
      scope.setLevel(report.level);
      scope.setTags(report.tags);
      captureMessage(report.message);
    });
  } catch {
    // Reporting never fails the call it reports.
  }
}

// Starts the client once, before the first render; gives whether reporting is on. Nothing is
// shown or logged when it stays off (no DSN, or switched off).
export function initErrorReporting(enabled = true): boolean {
  const dsn = errorReportDsn(settings.errorReportUrl);
  if (reportingEnabled || !enabled || dsn === null || !REPORTING_ENVIRONMENTS.includes(ENVIRONMENT)) {
    return reportingEnabled;
  }
  init({
    dsn,
    release: RELEASE,
    environment: ENVIRONMENT,
    tracesSampleRate: 0,
    beforeSend: scrubEvent,
    beforeBreadcrumb: scrubBreadcrumb,
    // Nothing about the user leaves the page: no address inferred by the endpoint, no cookies,
    // no headers, no bodies.
    dataCollection: { userInfo: false, cookies: false, httpHeaders: false, httpBodies: [] },
    // Failure texts stay as the UI shows and logs them; only the report gets the host added.
    enhanceFetchErrorMessages: 'report-only',
  });
  setApiFailureReporter(reportApiFailure);
  reportingEnabled = true;
  return true;
}
