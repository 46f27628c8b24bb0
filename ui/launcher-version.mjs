import { readFileSync } from 'node:fs';

// The program's version, as the project's CMakeLists.txt declares it in `project(… VERSION x.y.z …)`,
// the one place it is written. The UI's build reads it through build-settings.ts, the UI's tests
// through tests/versions.mjs.
export function readLauncherVersion() {
  const project = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const version = /^project\([^)]*\bVERSION\s+(\d+\.\d+\.\d+)\b/m.exec(project)?.[1];
  if (!version) throw new Error('CMakeLists.txt: no VERSION in project()');
  return version;
}
