// Drives the running demo site (scripts/demo) in Debian's chromium: walks the
// video index pages down to a live channel and checks that the MJPEG picture
// is rendered and moves; opens the generated IO page, clicks an output and
// sees the new state come back from the simulated DVR; reads the status page
// with script turned off. Saves screenshots.
// Usage: node demo.mjs SCREENSHOT_DIR
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const shots = process.argv[2] || 'screenshots';
mkdirSync(shots, { recursive: true });
const video = 'http://127.0.0.1:8090';
const events = 'http://127.0.0.1:8087';

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed++;
    console.log(`PASS ${name}`);
  } catch (error) {
    failed++;
    console.log(`FAIL ${name}: ${error.message}`);
  }
}
function expect(condition, message) {
  if (!condition) throw new Error(message);
}
async function until(probe, message, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(message);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage({ viewport: { width: 800, height: 520 } });

await check('video index pages lead to a live channel', async () => {
  await page.goto(`${video}/`);
  expect((await page.textContent('h1')) === 'List of available DVRs:', 'no DVR list at the root');
  await page.click('a:text-is("Hall")');
  await page.waitForSelector('h1:text-is("List of available Streams in Hall:")');
  await page.click('a:text-is("Lobby (VPON mjpg)")');
  await page.waitForSelector('h1:text-is("List of Channels in Lobby:")');
  // The channel link opens an endless multipart reply: the page never
  // finishes loading, so wait for the picture, not for the load event.
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${video}/Hall/Lobby/1`),
    page.click('a:text-is("1")', { noWaitAfter: true }),
  ]);
  expect(response.status() === 200, `stream answered ${response.status()}`);
  expect((response.headers()['content-type'] || '').startsWith('multipart/x-mixed-replace'), 'not a multipart stream');
});

await check('the MJPEG picture is rendered and changes over time', async () => {
  const size = await until(() => page.evaluate(() => {
    const img = document.querySelector('img');
    return img && img.complete && img.naturalWidth > 0 ? [img.naturalWidth, img.naturalHeight] : null;
  }).catch(() => null), 'no picture rendered');
  expect(size[0] >= 16 && size[1] >= 16, `picture of ${size}`);
  const first = await page.screenshot({ path: join(shots, 'live-channel.png') });
  // The simulated DVR draws a frame counter and the time: the picture moves.
  await until(async () => !(await page.screenshot()).equals(first), 'the picture did not change within 20 s');
});

await check('the IO page shows the board and a click changes an output', async () => {
  await page.goto(`${events}/Hall/Gate.html`);
  await ioPageClick(page);
  await page.screenshot({ path: join(shots, 'io-page.png') });
});

await check('the status page lists the site without script', async () => {
  const context = await browser.newContext({ javaScriptEnabled: false, viewport: { width: 1100, height: 900 } });
  const status = await context.newPage();
  const response = await status.goto(`${events}/status`);
  expect(response.status() === 200, `status page answered ${response.status()}`);
  expect((await status.textContent('h1')) === 'KORVA site status', 'no status heading');
  const summary = (await status.textContent('#summary')).trim();
  expect(/^\d+\/2 channels live, \d+ viewers, \d+\/1 streamers, Central \d+ s ago$/.test(summary),
    `summary "${summary}"`);
  // Channel 1 was watched above, the board was read: both are named and fine.
  const rows = await status.locator('tr').allInnerTexts();
  const row = (start) => rows.find((r) => r.replace(/\s+/g, ' ').startsWith(start)) || '';
  expect(row('Hall Lobby 1 live').length > 0, `no live row for Hall/Lobby/1 in ${JSON.stringify(rows)}`);
  expect(row('Hall Gate polled').length > 0, 'no polled row for the board Gate');
  expect(row('video 8090 listening').length > 0 && row('events 8087 listening').length > 0, 'ports not listening');
  await status.screenshot({ path: join(shots, 'status-page.png'), fullPage: true });
  await context.close();
});

// The page shows one cell per output once the service has polled the board;
// a click asks for the opposite state, which reaches the simulated DVR on the
// next poll and comes back in a later read.
async function ioPageClick(page) {
  const cell = page.locator('#outputs .cell').first();
  await cell.locator('button').waitFor({ timeout: 20000 });
  const before = (await cell.locator('span').textContent()).trim();
  expect(before === 'ON' || before === 'off', `output shown as "${before}"`);
  const wanted = before === 'ON' ? 'off' : 'ON';
  await cell.locator('button').click();
  await until(async () => (await cell.locator('span').textContent()).trim() === wanted,
    `output 1 did not turn ${wanted}`, 30000);
}

await browser.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
