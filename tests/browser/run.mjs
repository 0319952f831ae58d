// The browser suite's entry: `tests/e2e/in_namespace node tests/browser/run.mjs`
// with LANPASS_BIN naming the lanpass binary and LANPASS_ARTIFACTS a folder
// for the screenshots (a fresh temporary one when unset). The scenarios run
// under node's test runner, which prints its summary at the end.

import { mkdir, mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { checkEnvironment } from './lib/lanpass.mjs';

checkEnvironment(process.env.LANPASS_BIN);
if (process.env.LANPASS_ARTIFACTS) {
  await mkdir(process.env.LANPASS_ARTIFACTS, { recursive: true });
} else {
  process.env.LANPASS_ARTIFACTS = await mkdtemp(join(tmpdir(), 'lanpass-browser-artifacts-'));
}
console.log(`# screenshots in ${process.env.LANPASS_ARTIFACTS}`);

await import('./scenarios.test.mjs');
await import('./origins.test.mjs');
