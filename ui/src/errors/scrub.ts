// What leaves the page in an error report is cut down here first: no token, password, PIN,
// database address, `.env` value or user contact may reach the endpoint, whatever text or object
// it hides in. The client's own capture (uncaught errors, breadcrumbs of clicks, console and cloud
// calls) can pick up any text of the page, so every string of an event passes through
// `scrubText`, and values under names that hold secrets are dropped whole.

import type { Breadcrumb, ErrorEvent } from '@sentry/browser';
import { redactSecrets } from '../security/secrets';

export const SCRUBBED = '[oculto]';

// Names of fields whose value is never sent, wherever they appear (extra data, contexts,
// breadcrumb data).
const SECRET_NAME = /token|passw|senha|secret|^pin$|database_?url|authorization|cookie|e-?mail|phone|telefone|destination|contato|contact/i;

// A quoted value stays quoted, so that scrubbed JSON stays JSON.
const keepQuotes = (_match: string, name: string, separator: string, value: string) => {
  const quote = value[0] === '"' || value[0] === "'" ? value[0] : '';
  return `${name}${separator}${quote}${SCRUBBED}${quote}`;
};

// An environment entry of a secret, bare or in JSON: DATABASE_URL=…, JWT_SECRET=…,
// "INTEGRATIONS_SECRET_KEY":"…"
const ENV_SECRET =
  /\b([A-Za-z0-9_]*(?:DATABASE_URL|SECRET|TOKEN|PASSWORD|PASSWD|_KEY)[A-Za-z0-9_]*)(["']?\s*[=:]\s*)("[^"]*"|'[^']*'|[^\s,;)}\]]+)/gi;

// Each further rule is a pattern and its replacement, applied in order.
const TEXT_RULES: ReadonlyArray<readonly [RegExp, string]> = [
  // A user and password inside an address: postgres://pelto:s3nh4@127.0.0.1:55432/db
  [/\b([a-z][a-z0-9+.-]*:\/\/)[^\s/@:]+:[^\s/@]*@/gi, `$1${SCRUBBED}@`],
  // A labelled secret in running text or JSON: "PIN: 482913", senha=abc, "código": "123456"
  [/(?<![\p{L}\p{N}_])(pin|senha|password|passwd|token|secret|código|codigo|otp)(["']?\s*[:=]\s*["']?)([^\s"',;)}\]]+)/giu, `$1$2${SCRUBBED}`],
  // E-mail addresses.
  [/[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}/g, SCRUBBED],
  // Phone numbers: international with "+", or Brazilian with or without the country code.
  [/\+\d{1,3}[\s.-]?\(?\d{1,4}\)?(?:[\s.-]?\d{2,5}){2,4}(?![\w-])/g, SCRUBBED],
  [/(?<![\w:/.-])(?:55[\s.-]?)?(?:\(\d{2}\)|\d{2})[\s.-]?9?\d{4}[\s.-]?\d{4}(?![\w-])/g, SCRUBBED],
];

// The text with every secret and contact cut out. Secrets the page holds (the sign-in tokens)
// go first, whatever their form.
export function scrubText(text: string): string {
  let out = redactSecrets(text).replace(ENV_SECRET, keepQuotes);
  for (const [pattern, replacement] of TEXT_RULES) out = out.replace(pattern, replacement);
  return out;
}

const MAX_DEPTH = 12;

// A copy of `value` with every string scrubbed and every field with a secret's name dropped to
// the marker; `keepNames` skips the name test for one level (the report's own tags).
export function scrubValue(value: unknown, depth = 0, keepNames = false): unknown {
  if (typeof value === 'string') return scrubText(value);
  if (value === null || typeof value !== 'object') return value;
  if (depth >= MAX_DEPTH) return SCRUBBED;
  if (Array.isArray(value)) return value.map((v) => scrubValue(v, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [name, inner] of Object.entries(value)) {
    out[name] = !keepNames && SECRET_NAME.test(name) && inner !== null && inner !== undefined ? SCRUBBED : scrubValue(inner, depth + 1);
  }
  return out;
}

// The client's `beforeSend`: no user, no cookies, no request body and no header but the
// browser's name; every other field scrubbed.
export function scrubEvent(event: ErrorEvent): ErrorEvent {
  const { user: _user, tags, request, ...rest } = event;
  const out = scrubValue(rest) as ErrorEvent;
  if (tags) out.tags = scrubValue(tags, 0, true) as ErrorEvent['tags'];
  if (request) {
    const agent = request.headers?.['User-Agent'];
    out.request = {
      ...(request.url !== undefined ? { url: scrubText(request.url) } : {}),
      ...(agent !== undefined ? { headers: { 'User-Agent': agent } } : {}),
    };
  }
  return out;
}

// The client's `beforeBreadcrumb`: keys typed into inputs are never recorded; a cloud call keeps
// only its method, address and status (never a body or its size); a console line keeps its text
// but not the objects it was given; everything else is scrubbed.
export function scrubBreadcrumb(breadcrumb: Breadcrumb): Breadcrumb | null {
  const category = breadcrumb.category ?? '';
  if (category === 'ui.input' || category === 'ui.keypress') return null;
  const out: Breadcrumb = { ...breadcrumb };
  if (out.message !== undefined) out.message = scrubText(out.message);
  const data = breadcrumb.data;
  if (category === 'fetch' || category === 'xhr') {
    out.data = {
      method: data?.method,
      url: typeof data?.url === 'string' ? scrubText(data.url) : undefined,
      status_code: data?.status_code,
    };
  } else if (category === 'console') {
    out.data = data?.logger !== undefined ? { logger: data.logger } : undefined;
  } else if (data !== undefined) {
    out.data = scrubValue(data) as Breadcrumb['data'];
  }
  if (out.data === undefined) delete out.data;
  return out;
}
