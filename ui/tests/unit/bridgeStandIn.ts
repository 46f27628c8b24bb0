// A stand-in of the shell's bridge for tests that run outside a page: records every command
// call and answers from a table.
export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export function installBridge(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: Call[] = [];
  (globalThis as { window?: unknown }).window = {
    __PELTO__: {
      invoke(cmd: string, args: Record<string, unknown> = {}) {
        calls.push({ cmd, args });
        const answer = answers[cmd];
        return answer ? Promise.resolve().then(() => answer(args)) : Promise.resolve(null);
      },
      listen() {
        return () => {};
      },
    },
  };
  return calls;
}
