// Starts the real lanpass binary for one browser scenario and stops it again.
//
// The suite runs inside the namespaces of tests/e2e/in_namespace: the host
// name "lanhost" resolves to 127.0.0.2, which is where lanpass binds.
// Each server gets its own temporary root holding a fresh HOME and working
// directory. No folder option is given, so the save folder and the sharing
// folder are both the default one, $(xdg-user-dir DESKTOP_DIR)/SaveToHere,
// and the page lists its files newest first.

import { execFileSync, spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, utimes, writeFile } from 'node:fs/promises';
import { connect } from 'node:net';
import { hostname, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const HOST = '127.0.0.2';
const HOST_NAME = 'lanhost';
const START_TIMEOUT_MS = 10_000;
const STOP_TIMEOUT_MS = 10_000;

let nextPort = 18_500;

// Throws unless the binary is given and the process runs in its namespace.
export function checkEnvironment(bin) {
  if (!bin) {
    throw new Error('LANPASS_BIN must name the lanpass binary');
  }
  if (hostname() !== HOST_NAME) {
    throw new Error(`run the suite through tests/e2e/in_namespace (host name is ${hostname()})`);
  }
}

// A small fixed environment; TERM=dumb keeps `clear` quiet.
function childEnv(home) {
  return {
    PATH: process.env.PATH ?? '/usr/local/bin:/usr/bin:/bin',
    HOME: home,
    TERM: 'dumb',
    LANG: 'C.UTF-8',
  };
}

// The default folder as the program finds it: the desktop query's answer
// (line feeds stripped) followed by "/SaveToHere".
function defaultFolder(env) {
  const desktop = execFileSync('sh', ['-c', 'xdg-user-dir DESKTOP_DIR'], { env });
  return desktop.toString('utf8').replace(/\n+$/, '') + '/SaveToHere';
}

// Writes each {path, bytes, mtime (seconds)} under `folder`.
async function writeFiles(folder, files) {
  for (const file of files) {
    const path = join(folder, file.path);
    await mkdir(dirname(path), { recursive: true });
    await writeFile(path, file.bytes);
    await utimes(path, file.mtime, file.mtime);
  }
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: HOST, port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => { socket.destroy(); resolve(false); });
  });
}

class Lanpass {
  constructor(bin, root, folder, port) {
    this.root = root;
    this.folder = folder;
    this.port = port;
    this.url = `http://${HOST}:${port}`;
    this.output = '';
    const cwd = join(root, 'cwd');
    this.child = spawn(bin, ['-p', String(port)], {
      cwd, env: childEnv(join(root, 'home')), stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdout.on('data', (chunk) => { this.output += chunk; });
    this.child.stderr.on('data', (chunk) => { this.output += chunk; });
  }

  running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // Polls the port until it accepts; throws when the process ends first or
  // START_TIMEOUT_MS passes.
  async waitServing() {
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (!(await accepts(this.port))) {
      if (!this.running()) {
        throw new Error(`lanpass ended before serving:\n${this.output}`);
      }
      if (Date.now() > deadline) {
        throw new Error(`nothing accepts on ${HOST}:${this.port}:\n${this.output}`);
      }
      await sleep(20);
    }
  }

  // Interrupts the server as the operator would; kills it (by its own PID)
  // only when it does not end in time. Then removes its folders.
  async stop() {
    if (this.running()) {
      this.child.kill('SIGINT');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_TIMEOUT_MS);
      await this.exited;
      clearTimeout(timer);
    }
    this.child.stdin.destroy();
    await rm(this.root, { recursive: true, force: true });
  }
}

// Starts lanpass on a new port with `files` already in its default folder,
// runs `body(server)`, and stops the server whatever happens. On failure the
// server's console output is added to the error.
export async function withLanpass(bin, files, body) {
  const root = await mkdtemp(join(tmpdir(), 'lanpass-browser-'));
  await mkdir(join(root, 'home'));
  await mkdir(join(root, 'cwd'));
  const folder = defaultFolder(childEnv(join(root, 'home')));
  await writeFiles(folder, files);
  const server = new Lanpass(bin, root, folder, nextPort++);
  try {
    await server.waitServing();
    await body(server);
  } catch (error) {
    error.message += `\n--- lanpass console ---\n${server.output.slice(-3000)}`;
    throw error;
  } finally {
    await server.stop();
  }
}
