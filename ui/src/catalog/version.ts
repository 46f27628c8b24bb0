import gt from 'semver/functions/gt';
import parse from 'semver/functions/parse';

// Whether `latest` is a newer version than `installed` by Semantic Versioning 2.0.0 (strict
// form; a leading "v" and surrounding blanks allowed; build parts ignored; a pre-release ranks
// below its release). No valid `latest` offers nothing; an invalid `installed` is always older.
export function isNewerVersion(latest: string, installed: string): boolean {
  if (!latest) return false;
  const l = parse(latest);
  if (!l) return false;
  const i = parse(installed);
  if (!i) return true;
  return gt(l, i);
}
