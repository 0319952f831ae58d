// A second origin for the browser scenarios: a small static web server
// (Python's http.server) on another loopback address of the test namespace,
// serving files written for one scenario. To the browser it is another site
// than lanpass at 127.0.0.2.

import { spawn } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const OTHER_HOST = '127.0.0.3';
const START_TIMEOUT_MS = 10_000;

let nextPort = 18_900;

function accepts(host, port) {
  return new Promise((resolve) => {
    const socket = connect({ host, port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => { socket.destroy(); resolve(false); });
  });
}

// Serves `files` ({name: text}) at http://127.0.0.3:PORT/ while
// `body(baseUrl)` runs, then stops the server (by its own PID) and removes
// the folder.
export async function withOtherSite(files, body) {
  const folder = await mkdtemp(join(tmpdir(), 'lanpass-other-site-'));
  for (const [name, text] of Object.entries(files)) {
    await writeFile(join(folder, name), text);
  }
  const port = nextPort++;
  const child = spawn('python3', ['-m', 'http.server', String(port), '--bind', OTHER_HOST,
    '--directory', folder], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  try {
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (!(await accepts(OTHER_HOST, port))) {
      if (child.exitCode !== null || Date.now() > deadline) {
        throw new Error(`the other site does not accept on ${OTHER_HOST}:${port}`);
      }
      await sleep(20);
    }
    await body(`http://${OTHER_HOST}:${port}`);
  } finally {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      await exited;
    }
    await rm(folder, { recursive: true, force: true });
  }
}
