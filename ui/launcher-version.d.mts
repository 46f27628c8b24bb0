export function readLauncherVersion(): string;
