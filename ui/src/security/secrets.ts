// The secrets this page holds right now (the sign-in tokens). Every text that leaves the page for
// a log line, an error report or the console passes through `redactSecrets`, so a token that
// found its way into a message is cut out before it is written anywhere.

const held = new Set<string>();
const REDACTED = '[oculto]';

export function holdSecrets(values: ReadonlyArray<string | null | undefined>): void {
  held.clear();
  for (const value of values) {
    if (value && value.length >= 8) held.add(value);
  }
}

export function redactSecrets(text: string): string {
  let out = text;
  for (const secret of held) {
    if (out.includes(secret)) out = out.split(secret).join(REDACTED);
  }
  // A bearer header written out in full never leaves, whatever token it carries.
  return out.replace(/(bearer\s+)[A-Za-z0-9._~+/=-]{8,}/gi, `$1${REDACTED}`);
}
