// What a page of another site can make the visitor's browser do to lanpass,
// and what the devices of the network keep doing. In the test namespace:
// a second site on 127.0.0.3 whose page holds forms posting to lanpass, and
// the name "rebind.example" mapped to lanpass's address by the namespace's
// hosts file, as a rebinding name server would map it.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './lib/browser.mjs';
import { utf8, withOwnFile } from './lib/fixtures.mjs';
import { withLanpass } from './lib/lanpass.mjs';
import { withOtherSite } from './lib/other_site.mjs';

const BIN = process.env.LANPASS_BIN;
const TEST_TIMEOUT_MS = 60_000;
const LONG_AGO = 1_700_000_000;

const REFUSAL = '拒绝访问: 请在设备浏览器输入服务器启动时显示的地址 (http://IP:端口)';
const PHOTO = utf8('the photo that was here first\n');
const SHARED_BYTES = utf8('共享的文件 shared bytes\n');
const SHARED = [
  { path: 'photo.png', mtime: LONG_AGO, bytes: PHOTO },
  { path: 'shared.txt', mtime: LONG_AGO + 1, bytes: SHARED_BYTES },
];

let browser;


async function submit(page, button) {
  const [response] = await Promise.all([
    page.waitForNavigation({ waitUntil: 'load' }),
    button.click(),
  ]);
  return response;
}

// What the save folder holds that a write would change.
async function stored(server) {
  return {
    photo: await readFile(join(server.folder, 'photo.png')),
    log: await readFile(join(server.folder, 'message.txt'), 'utf8'),
  };
}

// A page of the other site with a form for each of lanpass's writes.
function foreignPage(target) {
  return `<!doctype html><meta charset="utf-8"><title>elsewhere</title>
<form id="upload" action="${target}/" method="post" enctype="multipart/form-data">
  <input type="file" name="file"><input type="submit" value="upload">
</form>
<form id="message" action="${target}/message" method="post">
  <input type="text" name="data" value="sent from elsewhere"><input type="submit" value="send">
</form>`;
}

describe('lanpass and other sites in Chromium', { timeout: 4 * TEST_TIMEOUT_MS }, () => {
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  test('forms of another site are submitted and refused; nothing is stored',
    { timeout: TEST_TIMEOUT_MS }, () => withLanpass(BIN, SHARED, async (server) => {
      const before = await stored(server);
      await withOtherSite({ 'forms.html': foreignPage(server.url) }, async (site) => {
        await withOwnFile('photo.png', utf8('bytes a foreign page would store\n'), async (path) => {
          const page = await browser.context.newPage();
          await page.goto(`${site}/forms.html`);
          await page.setInputFiles('#upload input[type="file"]', path);
          const uploaded = await submit(page, page.locator('#upload input[type="submit"]'));
          assert.equal(uploaded.url(), `${server.url}/`, 'the form went to lanpass');
          assert.equal(uploaded.status(), 403, 'the upload from another site');
          assert.equal(await page.textContent('h2'), REFUSAL);

          await page.goto(`${site}/forms.html`);
          const sent = await submit(page, page.locator('#message input[type="submit"]'));
          assert.equal(sent.url(), `${server.url}/message`, 'the form went to lanpass');
          assert.equal(sent.status(), 403, 'the message from another site');
          assert.equal(await page.textContent('h2'), REFUSAL);
          await page.close();
        });
      });
      assert.deepEqual(await stored(server), before, 'the save folder changed');
    }));

  test('a name rebound to the server gets the refusal page and reads nothing',
    { timeout: TEST_TIMEOUT_MS }, () => withLanpass(BIN, SHARED, async (server) => {
      const rebound = `http://rebind.example:${server.port}`;
      const page = await browser.context.newPage();
      const response = await page.goto(`${rebound}/`);
      assert.equal(response.status(), 403);
      assert.equal(await page.textContent('h2'), REFUSAL);
      assert.equal(await page.locator('form').count(), 0, 'the page was shown');
      // The rebinding page's own scripts: to the browser, lanpass is now
      // the same origin as the page, so only the server can say no.
      const reads = await page.evaluate(async () => Promise.all(
        ['/files/shared.txt', '/uploads/photo.png', '/'].map(async (target) => {
          const answer = await fetch(target);
          return { target, status: answer.status, text: await answer.text() };
        })));
      for (const read of reads) {
        assert.equal(read.status, 403, read.target);
        assert.ok(!read.text.includes('shared bytes'), read.target);
        assert.ok(!read.text.includes('photo that was here'), read.target);
      }
      const before = await stored(server);
      const written = await page.evaluate(async () => {
        const form = new FormData();
        form.append('data', 'written through the rebound name');
        return (await fetch('/message', { method: 'POST', body: form })).status;
      });
      assert.equal(written, 403);
      assert.deepEqual(await stored(server), before, 'the save folder changed');
      await page.close();
    }));

  for (const name of ['127.0.0.2', 'lanhost']) {
    test(`opened as http://${name}:PORT/ the page uploads, sends and downloads`,
      { timeout: TEST_TIMEOUT_MS }, () => withLanpass(BIN, SHARED, async (server) => {
        const base = `http://${name}:${server.port}`;
        const page = await browser.context.newPage();
        assert.equal((await page.goto(`${base}/`)).status(), 200);

        const bytes = utf8(`stored through ${name}\n`);
        await withOwnFile('photo.png', bytes, async (path) => {
          await page.setInputFiles('input[type="file"][name="file"]', path);
          const response = await submit(page, page.locator('input[type="submit"][value="上传"]'));
          assert.equal(response.status(), 200, 'answer to the upload');
          assert.equal(await page.textContent('h3'), '已上传文件 --> photo.png');
        });
        assert.deepEqual(await readFile(join(server.folder, 'photo.png')), bytes, 'bytes stored');

        const text = `sent through ${name}`;
        await page.locator('input[type="text"][name="data"]').fill(text);
        const sent = await submit(page, page.locator('input[type="submit"][value="文本发送"]'));
        assert.equal(sent.status(), 200, 'answer to the message');
        assert.equal(await page.textContent('h3'), `消息已发送  -->  ${text}`);
        const log = await readFile(join(server.folder, 'message.txt'), 'utf8');
        assert.match(log, new RegExp(`^\\d{4}-.*  -->  ${text}\\n$`));

        await page.goto(`${base}/`);
        const link = page.getByRole('link', { name: '/shared.txt', exact: true });
        const opened = await submit(page, link);
        assert.equal(opened.status(), 200);
        assert.equal(new URL(page.url()).host, `${name}:${server.port}`);
        assert.deepEqual(await opened.body(), SHARED_BYTES);
        await page.close();
      }));
  }
});
