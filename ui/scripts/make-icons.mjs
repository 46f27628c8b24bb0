// Draws the launcher's picture (a white cube outline on an orange rounded square) into
// public/assets/logo.png (1080 px) and public/assets/favicon.png (32 px). Run by hand when the
// picture changes: node scripts/make-icons.mjs
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const ORANGE = [226, 84, 12];
const SAMPLES = 4; // per axis, for smooth edges

const c = { x: 0.5, y: 0.52 };
const r = 0.28;
const dx = r * Math.cos(Math.PI / 6);
const top = { x: c.x, y: c.y - r };
const ur = { x: c.x + dx, y: c.y - r / 2 };
const lr = { x: c.x + dx, y: c.y + r / 2 };
const bottom = { x: c.x, y: c.y + r };
const ll = { x: c.x - dx, y: c.y + r / 2 };
const ul = { x: c.x - dx, y: c.y - r / 2 };
const segments = [
  [top, ur], [ur, lr], [lr, bottom], [bottom, ll], [ll, ul], [ul, top],
  [c, ul], [c, ur], [c, bottom],
];

function segmentDistance(p, a, b) {
  const vx = b.x - a.x, vy = b.y - a.y;
  const t = Math.max(0, Math.min(1, ((p.x - a.x) * vx + (p.y - a.y) * vy) / (vx * vx + vy * vy)));
  return Math.hypot(p.x - (a.x + t * vx), p.y - (a.y + t * vy));
}

function insideRoundedSquare(p, radius) {
  const qx = Math.max(radius - p.x, 0, p.x - (1 - radius));
  const qy = Math.max(radius - p.y, 0, p.y - (1 - radius));
  return Math.hypot(qx, qy) <= radius;
}

function draw(size, halfStroke) {
  const rgba = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let bg = 0, fg = 0;
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const p = { x: (px + (sx + 0.5) / SAMPLES) / size, y: (py + (sy + 0.5) / SAMPLES) / size };
          if (!insideRoundedSquare(p, 0.22)) continue;
          bg++;
          if (segments.some(([a, b]) => segmentDistance(p, a, b) <= halfStroke)) fg++;
        }
      }
      const n = SAMPLES * SAMPLES;
      const i = (py * size + px) * 4;
      const white = bg ? fg / bg : 0;
      for (let k = 0; k < 3; k++) rgba[i + k] = Math.round(ORANGE[k] * (1 - white) + 255 * white);
      rgba[i + 3] = Math.round((255 * bg) / n);
    }
  }
  return rgba;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let v = n;
  for (let k = 0; k < 8; k++) v = v & 1 ? 0xedb88320 ^ (v >>> 1) : v >>> 1;
  return v >>> 0;
});
function crc32(buf) {
  let v = 0xffffffff;
  for (const byte of buf) v = crcTable[(v ^ byte) & 0xff] ^ (v >>> 8);
  return (v ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
function png(size, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) rgba.copy(raw, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const out = new URL('../public/assets/', import.meta.url);
writeFileSync(new URL('logo.png', out), png(1080, draw(1080, 0.028)));
writeFileSync(new URL('favicon.png', out), png(32, draw(32, 0.045)));
