// Files the scenarios upload and share, made at run time.

import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) {
    c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) {
    c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  }
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// An 8-bit RGB PNG of width x height: a red-to-blue gradient crossed by
// green bars every 20 columns, so that a screenshot shows it plainly.
export function makePng(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);  // depth 8, RGB, deflate, no filter, no interlace
  const raw = Buffer.alloc(height * (1 + 3 * width));
  for (let y = 0; y < height; y++) {
    const row = y * (1 + 3 * width);  // each row starts with filter type 0
    for (let x = 0; x < width; x++) {
      const red = Math.round(255 * (1 - x / (width - 1)));
      const bar = x % 20 < 4 ? 200 : 0;
      raw.set([red, bar, 255 - red], row + 1 + 3 * x);
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Every byte value, twice over, in a scrambled order: any change to the
// bytes on the way (text decoding, line-end translation) shows.
export function binaryBytes() {
  return Buffer.from(Array.from({ length: 512 }, (_, i) => (i * 167 + 13) % 256));
}

export const utf8 = (text) => Buffer.from(text, 'utf8');

// A folder of the visitor's own files, from which a file input picks: `body`
// gets the path of `name` holding `bytes`; the folder is removed after it.
export async function withOwnFile(name, bytes, body) {
  const folder = await mkdtemp(join(tmpdir(), 'lanpass-own-files-'));
  try {
    const path = join(folder, name);
    await writeFile(path, bytes);
    await body(path);
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
}
