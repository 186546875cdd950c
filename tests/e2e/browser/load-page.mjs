// Loads one page in the Debian Chromium, headless, and prints one JSON line
// with what the end-to-end test checks: the natural width of the image
// #picture and the computed colour of the element #styled. Exits non-zero
// with the reason on standard error when the page or the browser fails.
//
//   node load-page.mjs <page address> [<cookie name>=<value>]
import { chromium } from 'playwright-core';

const [address, cookie] = process.argv.slice(2);
if (!address) {
  console.error('usage: node load-page.mjs <page address> [<name>=<value>]');
  process.exit(2);
}

// Chromium's sandbox cannot start as root; as any other user it stays on
// (playwright-core passes --no-sandbox unless chromiumSandbox is true).
const browser = await chromium.launch({
  executablePath: process.env.QUORVEX_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  chromiumSandbox: process.getuid() !== 0,
  timeout: 60000,
  // The machine's network is closed: nothing that calls home.
  args: [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});
try {
  const context = await browser.newContext();
  if (cookie) {
    const split = cookie.indexOf('=');
    await context.addCookies([{ name: cookie.slice(0, split), value: cookie.slice(split + 1), url: address }]);
  }
  const page = await context.newPage();
  const failed = [];
  page.on('requestfailed', (request) => failed.push(`${request.url()}: ${request.failure()?.errorText}`));
  const response = await page.goto(address, { waitUntil: 'load', timeout: 60000 });
  if (!response || !response.ok()) throw new Error(`${address} answered ${response ? response.status() : 'nothing'}`);
  const seen = await page.evaluate(() => {
    const picture = document.getElementById('picture');
    const styled = document.getElementById('styled');
    return {
      naturalWidth: picture ? picture.naturalWidth : null,
      color: styled ? getComputedStyle(styled).color : null,
    };
  });
  if (failed.length) console.error(`failed requests: ${failed.join(', ')}`);
  console.log(JSON.stringify(seen));
} finally {
  await browser.close();
}
