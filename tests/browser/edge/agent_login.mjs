// The edge site of a real agent in a test node, in Debian's Chromium run
// inside the test's LAN namespace (KALVESTA_CHROMIUM is a wrapper that enters
// it). Driven by tests/netns/edge_program_test.cpp in two phases:
//   login: the login redirect, a wrong password, and the login that the
//          agent checks with the central server;
//   moved: after Daemon.SetHTTPPort, the site on its new port and none on
//          the old one.
// Prints what failed and exits 1; exits 0 when every check held.
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const frontendDir = fileURLToPath(new URL('../../../frontend/', import.meta.url));
const { chromium } = createRequire(join(frontendDir, 'package.json'))('playwright-core');

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const phase = env('KALVESTA_PHASE');
const site = env('KALVESTA_SITE');         // http://address:port of the site
const oldSite = process.env.KALVESTA_OLD_SITE || '';
const screenshots = process.env.KALVESTA_SCREENSHOT_DIR || '';

const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};

async function shot(page, name) {
  if (!screenshots) return;
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, `${name}.png`), fullPage: true });
}

async function submitLogin(page, user, password) {
  await page.fill('#username', user);
  await page.fill('#password', password);
  await Promise.all([page.waitForNavigation(), page.click('button[name=action][value=save]')]);
}

async function loginPhase(page) {
  await page.goto(`${site}/status?tab=1`);
  check(new URL(page.url()).pathname === '/login', `GET /status ended on ${page.url()}, not /login`);

  await submitLogin(page, 'Ann', 'not-her-password');
  check(new URL(page.url()).pathname === '/login', `a wrong password ended on ${page.url()}`);
  await shot(page, 'agent-login-refused');

  // A refused login leaves the session's ReturnURI as it was.
  await submitLogin(page, 'Ann', env('KALVESTA_PASSWORD'));
  const landed = new URL(page.url());
  check(landed.pathname + landed.search === '/status?tab=1', `the login ended on ${page.url()}, not /status?tab=1`);
  const user = (await page.textContent('#user-menu'))?.trim();
  check(user === 'Ann', `the navigation bar shows ${JSON.stringify(user)}, not "Ann"`);
  await shot(page, 'agent-login-status');
}

async function movedPhase(page) {
  const answer = await page.goto(`${site}/login`);
  check(answer?.status() === 200, `the site on its new port answered ${answer?.status()}`);
  check((await page.locator('#username').count()) === 1, 'the login form is missing on the new port');
  await shot(page, 'agent-site-moved');
  if (oldSite) {
    let refused = false;
    try {
      await page.goto(`${oldSite}/login`, { timeout: 5000 });
    } catch (error) {
      refused = /ERR_CONNECTION_REFUSED/.test(String(error));
    }
    check(refused, 'the old port still answers');
  }
}

const browser = await chromium.launch({
  executablePath: env('KALVESTA_CHROMIUM'),
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
  headless: true,
});
try {
  const page = await browser.newPage();
  // Nothing but the site itself may be asked for while its pages load.
  const origin = new URL(site).origin;
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.origin === origin || (oldSite && url.origin === new URL(oldSite).origin)) return route.continue();
    failures.push(`a request left the site: ${url}`);
    return route.abort();
  });
  if (phase === 'login') await loginPhase(page);
  else if (phase === 'moved') await movedPhase(page);
  else failures.push(`unknown phase ${phase}`);
} finally {
  await browser.close();
}
for (const failure of failures) console.log(`FAILED: ${failure}`);
process.exit(failures.length === 0 ? 0 : 1);
