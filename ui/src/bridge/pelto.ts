// The shell's bridge: `window.__PELTO__`, installed by the launcher's window before any page
// script runs. Command calls resolve with the answer's JSON value and reject with a plain text.

export interface PeltoBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __PELTO__?: PeltoBridge;
  }
}

const MISSING = 'a ponte do launcher não está disponível nesta página';

function bridge(): PeltoBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__PELTO__;
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(MISSING);
  try {
    return b.invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

// Subscribes to a backend event; the returned function ends the subscription. Without a bridge
// nothing is ever heard.
export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(event, handler as (payload: unknown) => void);
}

// The text of a failure: the message of an error object, else the value itself as text (a
// rejected command gives its bare text).
export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    return String(error);
  } catch {
    return 'erro desconhecido';
  }
}
