// An element's own class with the classes its user adds, when there are any.
export function withClass(base: string, extra: string | undefined): string {
  return extra ? `${base} ${extra}` : base;
}
