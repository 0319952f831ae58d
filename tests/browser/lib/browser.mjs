// Debian's Chromium, headless, driven by playwright-core.
//
// The browser is the system's /usr/bin/chromium; nothing is downloaded. It
// gets a fresh user-data folder and the switches that keep it from reaching
// out on its own (updates, sync, background requests, QUIC).

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const EXECUTABLE = '/usr/bin/chromium';
const ACTION_TIMEOUT_MS = 15_000;

function chromiumArgs() {
  const args = [
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--disable-gpu',
    '--disable-quic',
  ];
  // Chromium's sandbox refuses to start as root.
  if (process.getuid?.() === 0) {
    args.push('--no-sandbox');
  }
  return args;
}

// Chromium reads file names (the file input's, a download's) in the
// locale's character set: without a UTF-8 locale (LANG unset, as under a
// bare root or a service manager) the Chinese names are lost. Such a run
// gives the browser C.UTF-8, which every Debian system has.
function browserEnv() {
  const env = { ...process.env };
  const locale = env.LC_ALL || env.LC_CTYPE || env.LANG || '';
  if (!/utf-?8/i.test(locale)) {
    env.LC_ALL = 'C.UTF-8';
  }
  return env;
}

// Returns {context, close()}: one browser context on a fresh profile.
export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'lanpass-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: EXECUTABLE,
    headless: true,
    args: chromiumArgs(),
    env: browserEnv(),
    acceptDownloads: true,
    viewport: { width: 1000, height: 760 },
  });
  context.setDefaultTimeout(ACTION_TIMEOUT_MS);
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
