// What the edge site's browser tests share: the real site (the test program
// edge_site_for_browser, which runs the site's server on 127.0.0.1 over a
// temporary device store), logins over HTTP for the sessions of its table,
// and a browser page that may not reach anything but that site.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash, createHmac, randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { launchBrowser } from '../desktop/harness.mjs';

export { screenshot, sleep, waitUntil } from '../desktop/harness.mjs';

const program = process.env.KALVESTA_EDGE_SITE_PROGRAM;
export const assetsDir = process.env.KALVESTA_EDGE_ASSETS_DIR;

export const USER = 'Admin';
export const PASSWORD = 'secret';
export const SCRIPT_DEVICE_NAME = '<script>alert(1)</script>';
export const SESSION_COOKIE = 'user-session';

/**
 * Starts the site with a signing key of its own and waits for its address.
 * The program prints "socks PORT" (where its SOCKS switch makes the service
 * listen on 127.0.0.1), "secure https://127.0.0.1:PORT" (the same site over
 * HTTPS), then "listening http://127.0.0.1:PORT" once it serves.
 */
async function startSite() {
  assert.ok(program, 'KALVESTA_EDGE_SITE_PROGRAM names the test site program');
  const key = randomBytes(24).toString('hex');
  const child = spawn(program, [], {
    env: { ...process.env, KALVESTA_EDGE_SESSION_KEY: key },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let socksPort;
  let secureOrigin;
  const origin = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const socks = /^socks (\d+)$/.exec(line);
      if (socks) socksPort = Number(socks[1]);
      const secure = /^secure (https:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (secure) secureOrigin = secure[1];
      const match = /^listening (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
      if (match) resolve(match[1]);
    });
    exited.then((code) => reject(new Error(`the site program exited (${code}) before it listened`)));
  });
  return {
    origin,
    secureOrigin,
    key,
    socksPort,
    async stop() {
      child.stdin.end(); // the program ends when its input closes
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}

/**
 * Starts one site and one browser (with the extra Chromium flags) before the
 * tests of the calling file and ends both after them; the returned object
 * holds `site` and `browser`.
 */
export function siteAndBrowser(browserArgs = []) {
  const shared = {};
  before(async () => {
    shared.site = await startSite();
    shared.browser = await launchBrowser(browserArgs);
  });
  after(async () => {
    await shared.browser?.close();
    await shared.site?.stop();
  });
  return shared;
}

// ---------------------------------------------------------------- sessions

/**
 * A cookie value as the site signs one: the session id, ".", and the id's
 * HMAC-SHA256 under SHA-256 of the installation's key, both in base64url.
 * The site opens only sessions of its own table, so a well-signed id of no
 * session opens nothing.
 */
export function signId(key, id) {
  const hmacKey = createHash('sha256').update(key).digest();
  return `${id}.${createHmac('sha256', hmacKey).update(id).digest('base64url')}`;
}

/** The value of the session cookie of a Set-Cookie header, or undefined. */
function sessionCookieIn(setCookie) {
  const match = new RegExp(`(?:^|, )${SESSION_COOKIE}=([^;]*)`).exec(setCookie ?? '');
  return match?.[1] || undefined;
}

/** The form token a page of the site carries in its forms. */
export function formTokenIn(html) {
  return /<input type="hidden" name="csrf" value="([A-Za-z0-9_-]+)">/.exec(html)?.[1];
}

/**
 * Logs in over HTTP as a browser would (the login page's cookie and token,
 * then the form from the site's origin) and gives the session's cookie value
 * and form token.
 */
export async function logInOverHttp(site, username = 'admin', password = PASSWORD) {
  const page = await fetch(`${site.origin}/login`, { redirect: 'manual' });
  const visitor = sessionCookieIn(page.headers.get('set-cookie'));
  const token = formTokenIn(await page.text());
  assert.ok(visitor && token, 'the login page gave no cookie or token');
  const answer = await fetch(`${site.origin}/login`, {
    method: 'POST',
    redirect: 'manual',
    headers: { Origin: site.origin, Cookie: `${SESSION_COOKIE}=${visitor}` },
    body: new URLSearchParams({ csrf: token, username, password, action: 'save' }),
  });
  assert.equal(answer.status, 303, `the login answered ${answer.status}`);
  const cookie = sessionCookieIn(answer.headers.get('set-cookie'));
  assert.ok(cookie, 'the login gave no cookie');
  const status = await fetch(`${site.origin}/status`, { headers: { Cookie: `${SESSION_COOKIE}=${cookie}` } });
  return { cookie, token: formTokenIn(await status.text()) };
}

/** The cookie value of a fresh session of "admin". */
export async function loggedInCookie(env) {
  return (await logInOverHttp(env.site)).cookie;
}

export async function sessionCookieOf(context) {
  return (await context.cookies()).find((cookie) => cookie.name === SESSION_COOKIE);
}

// ---------------------------------------------------------------- pages

/**
 * Opens a page in a fresh browser context that may reach only the site
 * (and the test's own otherOrigins): every other request is aborted and
 * recorded. `fixtures` maps paths of the
 * site's origin to HTML the test serves in the site's place (pages that use
 * the site's own scripts). Runs `run`, then checks that nothing left the
 * site, no script failed and no dialog opened.
 */
export async function withSitePage({ browser, site }, { fixtures = {}, permissions, cookie, otherOrigins = [] } = {}, run) {
  // The HTTPS site's certificate is self-signed, as on a new node.
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 }, ignoreHTTPSErrors: true });
  try {
    if (permissions) await context.grantPermissions(permissions, { origin: site.origin });
    // The cookie as the site sets it (a promise of one is awaited).
    const value = await cookie;
    if (value) {
      await context.addCookies([
        { name: SESSION_COOKIE, value, url: site.origin, httpOnly: true, sameSite: 'Strict' },
      ]);
    }
    const outside = [];
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.origin !== site.origin && !otherOrigins.includes(url.origin)) {
        outside.push(url.href);
        return route.abort();
      }
      if (Object.hasOwn(fixtures, url.pathname)) {
        return route.fulfill({ contentType: 'text/html; charset=utf-8', body: fixtures[url.pathname] });
      }
      return route.continue();
    });
    const page = await context.newPage();
    page.setDefaultTimeout(10000);
    const scriptErrors = [];
    const dialogs = [];
    page.on('pageerror', (error) => scriptErrors.push(error.message));
    // What the site's content policy refused on the site's own pages: the
    // pages must need nothing it forbids.
    const refusedByPolicy = [];
    page.on('console', (message) => {
      if (/Content Security Policy/i.test(message.text()) && page.url().startsWith(site.origin))
        refusedByPolicy.push(message.text());
    });
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
    await run({ page, context, go: (path) => page.goto(`${site.origin}${path}`) });
    assert.deepEqual(outside, [], 'requests that left the site');
    assert.deepEqual(scriptErrors, [], 'script errors in the page');
    assert.deepEqual(refusedByPolicy, [], "what the site's content policy refused on its pages");
    assert.deepEqual(dialogs, [], 'dialogs the page opened');
  } finally {
    await context.close();
  }
}

/** The path and query of the page's address. */
export function target(page) {
  const url = new URL(page.url());
  return url.pathname + url.search;
}

/** Fills the login form and sends it; resolves once the next page has loaded. */
export async function logIn(page, username, password) {
  await page.fill('input[name=username]', username);
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForNavigation(), page.click('button[name=action][value=save]')]);
}

/** A page of the site's origin that loads the site's style sheets and scripts around `body`. */
export function fixturePage(body) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>fixture</title>
<link rel="stylesheet" href="/css/bootstrap.min.css">
<link rel="stylesheet" href="/css/bootstrap-icons.min.css">
<link rel="stylesheet" href="/css/layout-local.css">
</head><body>
${body}
<script src="/js/jquery.min.js"></script>
<script src="/js/bootstrap.bundle.min.js"></script>
<script src="/js/show-password.js"></script>
<script src="/js/kalvesta-utils.js"></script>
<script src="/js/kalvesta-clipboard.js"></script>
</body></html>`;
}
