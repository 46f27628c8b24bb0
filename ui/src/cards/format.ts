// Texts of the cards that are computed from values.

const pad2 = (n: number) => String(n).padStart(2, '0');

// How long an app has run: "1d 04h" from a day up, "h:mm:ss" from an hour up, else "mm:ss".
export function formatUptime(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const days = Math.floor(s / 86_400);
  const hours = Math.floor((s % 86_400) / 3_600);
  const minutes = Math.floor((s % 3_600) / 60);
  const seconds = s % 60;
  if (days > 0) return `${days}d ${pad2(hours)}h`;
  if (hours > 0) return `${hours}:${pad2(minutes)}:${pad2(seconds)}`;
  return `${pad2(minutes)}:${pad2(seconds)}`;
}

// Whole seconds from `startedAt` to `now`, never below 0; 0 for a time that cannot be read.
export function secondsSince(startedAt: string, now: number): number {
  const start = Date.parse(startedAt);
  if (Number.isNaN(start)) return 0;
  return Math.max(0, Math.floor((now - start) / 1000));
}

// Release notes as the card shows them: without the "**Full Changelog**" lines, trimmed; none
// when nothing is left.
export function cleanReleaseNotes(text: string | null | undefined): string | null {
  if (!text) return null;
  const kept = text
    .split('\n')
    .filter((line) => !line.includes('**Full Changelog**'))
    .join('\n')
    .trim();
  return kept === '' ? null : kept;
}
