// What the browser scripts driven by tests/netns/edge_program_test.cpp share:
// Debian's Chromium entered into the test's LAN namespace (KALVESTA_CHROMIUM
// is a wrapper that does so), a page that may reach nothing but the agent's
// site, the checks collected as they fail, and the exit code that tells the
// test whether every check held.
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const frontendDir = fileURLToPath(new URL('../../../frontend/', import.meta.url));
const { chromium } = createRequire(join(frontendDir, 'package.json'))('playwright-core');

export const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};

const failures = [];
export const check = (ok, what) => {
  if (!ok) failures.push(what);
};

const screenshots = process.env.KALVESTA_SCREENSHOT_DIR || '';
export async function shot(page, name) {
  if (!screenshots) return;
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, `${name}.png`), fullPage: true });
}

export async function submitLogin(page, user, password) {
  await page.fill('#username', user);
  await page.fill('#password', password);
  await Promise.all([page.waitForNavigation(), page.click('button[name=action][value=save]')]);
}

/**
 * Runs phase(page) in a fresh headless browser whose page may load only
 * from the given origins, then prints what failed and exits 1, or exits 0.
 */
export async function runInBrowser(origins, phase) {
  const browser = await chromium.launch({
    executablePath: env('KALVESTA_CHROMIUM'),
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    headless: true,
  });
  try {
    const page = await browser.newPage();
    await page.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (origins.includes(url.origin)) return route.continue();
      failures.push(`a request left the site: ${url}`);
      return route.abort();
    });
    await phase(page);
  } catch (error) {
    failures.push(`the phase stopped: ${error.stack || error}`);
  } finally {
    await browser.close();
  }
  for (const failure of failures) console.log(`FAILED: ${failure}`);
  process.exit(failures.length === 0 ? 0 : 1);
}
