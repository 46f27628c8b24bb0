// Checks the built UI against its size budget: node scripts/size-budget.mjs DIST
//
// The first screen waits for the page, its script and its style sheet; the rest (the
// catalogue's script, the fonts, the pictures) comes after. Exits 1, naming what is over, when
// a budget is exceeded; prints the sizes either way.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

const KiB = 1024;
const budgets = {
  'first screen (page, its script and style sheet)': 440 * KiB,
  'all scripts': 680 * KiB,
  'style sheets': 40 * KiB,
  fonts: 140 * KiB,
};

const dist = process.argv[2];
if (!dist) {
  console.error('usage: node scripts/size-budget.mjs DIST');
  process.exit(2);
}
const assets = readdirSync(join(dist, 'assets')).map((name) => ({ name, size: statSync(join(dist, 'assets', name)).size }));
const total = (test) => assets.filter((a) => test(a.name)).reduce((sum, a) => sum + a.size, 0);
const page = readFileSync(join(dist, 'index.html'), 'utf8');
// What index.html itself loads: the entry script and the style sheets it links.
const linked = new Set([...page.matchAll(/(?:src|href)="\/assets\/([^"]+)"/g)].map((m) => m[1]));
const sizes = {
  'first screen (page, its script and style sheet)':
    statSync(join(dist, 'index.html')).size + total((name) => linked.has(name) && /\.(js|css)$/.test(name)),
  'all scripts': total((name) => name.endsWith('.js')),
  'style sheets': total((name) => name.endsWith('.css')),
  fonts: total((name) => name.endsWith('.woff2')),
};
let over = false;
for (const [what, budget] of Object.entries(budgets)) {
  const size = sizes[what];
  const fits = size <= budget;
  over ||= !fits;
  console.log(`${fits ? 'ok  ' : 'OVER'} ${what}: ${(size / KiB).toFixed(0)} KiB of ${budget / KiB} KiB`);
}
process.exit(over ? 1 : 0);
