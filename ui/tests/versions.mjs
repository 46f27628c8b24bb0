// The launcher's version as its build reads it, and versions on either side of it for the
// offers the tests make, so that no test writes a version that a release would have to change.
import { readLauncherVersion } from '../launcher-version.mjs';

// The version compiled into the launcher and the UI.
export const RUNNING_VERSION = readLauncherVersion();

const [major, minor, patch] = RUNNING_VERSION.split('.').map(Number);

// The next minor release: newer than the running launcher.
export const NEWER_VERSION = `${major}.${minor + 1}.0`;

// A release after that one.
export const LATER_VERSION = `${major}.${minor + 1}.1`;

// The next patch release: newer by the least step.
export const NEXT_PATCH_VERSION = `${major}.${minor}.${patch + 1}`;

// A release older than the running launcher.
export const OLDER_VERSION =
  patch > 0 ? `${major}.${minor}.${patch - 1}` : minor > 0 ? `${major}.${minor - 1}.0` : `${major - 1}.0.0`;
