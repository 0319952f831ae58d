// The page used the way a person uses it from a browser: one test per
// scenario, each against a freshly started lanpass with the default folders
// (the save folder is the sharing folder, so the list is newest first).

import assert from 'node:assert/strict';
import { readFile, utimes } from 'node:fs/promises';
import { basename, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './lib/browser.mjs';
import { binaryBytes, makePng, utf8, withOwnFile } from './lib/fixtures.mjs';
import { withLanpass } from './lib/lanpass.mjs';

const BIN = process.env.LANPASS_BIN;
const ARTIFACTS = process.env.LANPASS_ARTIFACTS;
const TEST_TIMEOUT_MS = 60_000;

const DAY = 86_400;
const LONG_AGO = 1_700_000_000;  // seconds since the epoch, in 2023

// Files in the shared folder before the server starts, with distinct past
// modification times; message.txt, created at start-up, is newer than all.
const SHARED = [
  { path: 'docs/readme.txt', mtime: LONG_AGO + 2 * DAY,
    bytes: utf8('第一行: 共享的说明\nsecond line <b>not bold</b> & more\n') },
  { path: '资料 夹/说明 文本.txt', mtime: LONG_AGO + 3 * DAY,
    bytes: utf8('中文内容, 名字里有空格\n') },
  { path: '归档 数据.bin', mtime: LONG_AGO + DAY, bytes: binaryBytes() },
];
// Newer than every file above and older than any upload, whatever the
// granularity of the file system's clock.
const MESSAGE_LOG_MTIME = LONG_AGO + 4 * DAY;

// One list item as the page must show it: the path relative to the shared
// folder with a leading slash, linked to where the browser must go for the
// file: /files/ and that path, once the browser has parsed the link and the
// server has percent-decoded it, with nothing cut off as query or fragment.
const entry = (relative) => ({ text: `/${relative}`, target: `/files/${relative}` });
const LISTED_AT_START = ['message.txt', '资料 夹/说明 文本.txt', 'docs/readme.txt',
  '归档 数据.bin'].map(entry);

const NO_SELECTED_FILE = '<h2>{"No selected file": "没有选择文件..."}</h2>';

let browser;

async function openPage(server) {
  const page = await browser.context.newPage();
  await page.goto(`${server.url}/`);
  return page;
}

async function listing(page) {
  return page.$$eval('ul > li > a', (links) => links.map((a) => {
    const url = new URL(a.href);
    return { text: a.textContent, target: decodeURIComponent(url.pathname) + url.search + url.hash };
  }));
}

// Clicks `button` and waits until the page it leads to has loaded (images
// included); returns that page's response.
async function submit(page, button) {
  const [response] = await Promise.all([
    page.waitForNavigation({ waitUntil: 'load' }),
    button.click(),
  ]);
  return response;
}

function previewResponse(page) {
  return page.waitForResponse((r) => new URL(r.url()).pathname.startsWith('/uploads/'));
}

async function previewImage(page) {
  return page.$eval('img', async (img) => ({
    alt: img.getAttribute('alt'),
    complete: img.complete,
    naturalWidth: img.naturalWidth,
    naturalHeight: img.naturalHeight,
    decodes: await img.decode().then(() => true, () => false),
  }));
}

async function screenshot(page, name) {
  await page.screenshot({ path: join(ARTIFACTS, name), fullPage: true });
}


// Chooses `path` in the file input, presses "上传" and checks what every
// upload answer shows: the heading with the name, the alternative text of
// the preview, the stored bytes, and the file heading the list. Returns the
// answer to the preview's request.
async function upload(page, server, path, bytes) {
  const name = basename(path);
  // The log was created at start-up, perhaps within the clock tick of the
  // upload: age it, so that the upload alone heads the list.
  await utimes(join(server.folder, 'message.txt'), MESSAGE_LOG_MTIME, MESSAGE_LOG_MTIME);
  await page.setInputFiles('input[type="file"][name="file"]', path);
  const preview = previewResponse(page);
  const response = await submit(page, page.locator('input[type="submit"][value="上传"]'));
  assert.equal(response.status(), 200, 'answer to the upload');
  const previewed = await preview;
  assert.equal(await page.textContent('h3'), `已上传文件 --> ${name}`);
  assert.equal(await page.getAttribute('img', 'alt'), '无法显示');
  assert.deepEqual(await readFile(join(server.folder, name)), bytes, 'bytes stored');
  assert.deepEqual(await listing(page), [entry(name), ...LISTED_AT_START]);
  return previewed;
}

describe('lanpass page in Chromium', { timeout: 5 * TEST_TIMEOUT_MS }, () => {
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  test('opening the page shows the title, both forms and the list newest first',
    { timeout: TEST_TIMEOUT_MS }, () => withLanpass(BIN, SHARED, async (server) => {
      const page = await browser.context.newPage();
      const headers = await (await page.goto(`${server.url}/`)).allHeaders();
      assert.equal(headers['content-encoding'], 'gzip', 'the page travels gzip-encoded');
      assert.equal(headers.vary, 'Accept-Encoding');
      assert.equal(await page.title(), '文件共享传输');
      assert.deepEqual(await page.$$eval('h1', (hs) => hs.map((h) => h.textContent)),
        ['传输服务已开启...', '', '共享服务器目录...']);
      const forms = await page.$$eval('form', (all) => all.map((form) => ({
        action: new URL(form.action).pathname, method: form.method, enctype: form.enctype,
        inputs: [...form.elements].map((e) => `${e.type} ${e.name || e.value}`),
      })));
      assert.deepEqual(forms, [
        { action: '/', method: 'post', enctype: 'multipart/form-data',
          inputs: ['file file', 'submit 上传'] },
        { action: '/message', method: 'post', enctype: 'application/x-www-form-urlencoded',
          inputs: ['text data', 'submit 文本发送'] },
      ]);
      assert.equal(await page.locator('img, h3').count(), 0, 'no preview before an upload');
      assert.deepEqual(await listing(page), LISTED_AT_START);
      assert.equal(await page.$eval('li', (li) => getComputedStyle(li).listStyleType), 'decimal');
      await screenshot(page, '1-page.png');
      await page.close();
    }));

  test('uploading a PNG shows its name and a preview that loads',
    { timeout: TEST_TIMEOUT_MS }, () => withLanpass(BIN, SHARED, async (server) => {
      // The name needs percent-encoding in the preview address: "#" would
      // cut it short and "%25" would decode to "%".
      const png = makePng(240, 90);
      await withOwnFile('屏幕 截图 #1 50%25.png', png, async (path) => {
        const page = await openPage(server);
        const preview = await upload(page, server, path, png);
        assert.equal(preview.status(), 200, 'the preview address leads to the stored file');
        assert.deepEqual(await preview.body(), png, 'bytes of the preview');
        assert.deepEqual(await previewImage(page), {
          alt: '无法显示', complete: true, naturalWidth: 240, naturalHeight: 90, decodes: true,
        });
        await screenshot(page, '2-upload-png.png');
        await page.close();
      });
    }));

  test('uploading a text file shows the alternative text in place of the preview',
    { timeout: TEST_TIMEOUT_MS }, () => withLanpass(BIN, SHARED, async (server) => {
      const text = utf8('只是文字, not a picture\n');
      await withOwnFile('笔记 notes.txt', text, async (path) => {
        const page = await openPage(server);
        const preview = await upload(page, server, path, text);
        // The address leads to the file; only the image fails to decode.
        assert.equal(preview.status(), 200, 'the preview address leads to the stored file');
        assert.deepEqual(await preview.body(), text, 'bytes of the preview');
        assert.deepEqual(await previewImage(page), {
          alt: '无法显示', complete: true, naturalWidth: 0, naturalHeight: 0, decodes: false,
        });
        await screenshot(page, '3-upload-text.png');
        await page.close();
      });
    }));

  test('a typed text with markup is confirmed literally and logged as sent',
    { timeout: TEST_TIMEOUT_MS }, () => withLanpass(BIN, SHARED, async (server) => {
      const text = `<b>粗体</b> & <i>斜体</i> <script>window.injected = 1</script> ` +
        `"引号" '单引号' 1+1=2 100% 你好`;
      const escaped = text.replaceAll('&', '&amp;').replaceAll('<', '&lt;')
        .replaceAll('>', '&gt;').replaceAll('"', '&#34;').replaceAll("'", '&#39;');
      const page = await openPage(server);
      await page.locator('input[type="text"][name="data"]').pressSequentially(text);
      const response = await submit(page, page.locator('input[type="submit"][value="文本发送"]'));
      assert.equal(response.status(), 200);
      assert.equal(new URL(page.url()).pathname, '/message');
      assert.equal(await response.text(), `<h3>消息已发送  -->  ${escaped}</h3>`);
      assert.equal(await page.textContent('h3'), `消息已发送  -->  ${text}`);
      assert.equal(await page.locator('b, i, script').count(), 0, 'the text became markup');
      assert.equal(await page.evaluate(() => window.injected), undefined);
      await screenshot(page, '4-message.png');
      await page.close();

      const log = await readFile(join(server.folder, 'message.txt'), 'utf8');
      const record = log.match(
        /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} {2}--> {2}(127\.\d+\.\d+\.\d+) {2}--> {2}(.*)\n$/);
      assert.ok(record, `one record in message.txt: ${JSON.stringify(log)}`);
      assert.equal(record[2], text);
    }));

  test('clicking a link in the list gives the file with its exact bytes',
    { timeout: TEST_TIMEOUT_MS }, () => withLanpass(BIN, SHARED, async (server) => {
      const rows = [
        { path: 'docs/readme.txt', shown: 'inline' },
        { path: '资料 夹/说明 文本.txt', shown: 'inline' },
        { path: '归档 数据.bin', shown: 'download' },
      ];
      const page = await browser.context.newPage();
      for (const row of rows) {
        await page.goto(`${server.url}/`);
        const bytes = SHARED.find((file) => file.path === row.path).bytes;
        const link = page.getByRole('link', { name: `/${row.path}`, exact: true });
        if (row.shown === 'inline') {
          const response = await submit(page, link);
          assert.equal(response.status(), 200, row.path);
          assert.deepEqual(await response.body(), bytes, row.path);
          assert.equal(decodeURIComponent(new URL(page.url()).pathname), `/files/${row.path}`);
          assert.equal(await page.evaluate(() => document.contentType), 'text/plain', row.path);
          assert.equal(await page.textContent('pre'), bytes.toString('utf8'), row.path);
        } else {
          const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
          assert.equal(await download.failure(), null, row.path);
          assert.equal(download.suggestedFilename(), basename(row.path));
          assert.deepEqual(await readFile(await download.path()), bytes, row.path);
        }
      }
      await page.close();
    }));

  test('pressing upload with no file chosen answers "No selected file"',
    { timeout: TEST_TIMEOUT_MS }, () => withLanpass(BIN, SHARED, async (server) => {
      const page = await openPage(server);
      const response = await submit(page, page.locator('input[type="submit"][value="上传"]'));
      assert.equal(response.status(), 200);
      assert.equal(await response.text(), NO_SELECTED_FILE);
      assert.equal(await page.evaluate(() => document.body.innerHTML), NO_SELECTED_FILE);
      await screenshot(page, '6-no-file.png');
      await page.close();
    }));
});
