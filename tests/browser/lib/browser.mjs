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

// Returns {context, close()}: one browser context on a fresh profile.
export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), 'lanpass-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: EXECUTABLE,
    headless: true,
    args: chromiumArgs(),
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
