// Pages of other sites against the administrator's logged-in browser, in
// Chromium, with the real site of site.test.mjs: a tiny server of the test
// plays the hostile web page on another port of 127.0.0.1 (another origin
// of the same site, so the browser still sends the cookie and the site's
// own checks must refuse) and under "localhost" (another site, for which
// SameSite=Strict already keeps the cookie back). Its pages post a hidden
// form, load the switch addresses of before as images and links, and frame
// the site; a name of the attacker that resolves to the node (DNS rebinding,
// played by Chromium's resolver rules) reaches nothing either. The SOCKS
// service, which the site starts for real on 127.0.0.1, must stay stopped.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { after, before, describe, test } from 'node:test';
import { PASSWORD, USER, logIn, screenshot, siteAndBrowser, target, withSitePage } from './harness.mjs';

const env = siteAndBrowser(['--host-resolver-rules=MAP evil.example 127.0.0.1']);

/** The hostile pages, each made for the site's origin. */
const PAGES = {
  '/form.html': (site) => `<!doctype html><title>cats</title>
<form id="f" method="post" action="${site}/status"><input type="hidden" name="action" value="socks-start"></form>
<script>document.getElementById('f').submit();</script>`,
  '/links.html': (site) => `<!doctype html><title>cats</title>
<img src="${site}/tools/stream?dest=x&action=socks&value=true" alt="">
<img src="${site}/logout" alt="">
<img src="${site}/tools/stream?dest=x&action=monitor&value=true" alt="">
<a id="link" href="${site}/logout">cute cats</a>`,
  '/frame.html': (site) => `<!doctype html><title>cats</title>
<p>Click the button below to win!</p>
<iframe id="site" src="${site}/status" width="900" height="500"></iframe>`,
};

let hostile;
before(async () => {
  const server = createServer((request, response) => {
    const page = PAGES[new URL(request.url, 'http://x').pathname];
    if (!page) return response.writeHead(404).end();
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(page(env.site.origin));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  hostile = {
    sameSite: `http://127.0.0.1:${port}`, // another origin, the same site: the cookie goes along
    crossSite: `http://localhost:${port}`, // another site: SameSite=Strict keeps the cookie back
    close: () => new Promise((resolve) => server.close(resolve)),
  };
});
after(() => hostile?.close());

/** "socks" when a SOCKS5 greeting is accepted on the site's SOCKS port, "refused" when nothing listens. */
function socksState() {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: '127.0.0.1', port: env.site.socksPort });
    socket.setTimeout(3000, () => socket.destroy(new Error('no answer')));
    socket.once('connect', () => socket.write(Buffer.from([5, 1, 0])));
    socket.once('data', () => socket.destroy() || resolve('socks'));
    socket.once('error', (error) => (error.code === 'ECONNREFUSED' ? resolve('refused') : reject(error)));
  });
}

/** A browser where the administrator has logged in through the site's own form, then `run`. */
async function asAdministrator(run) {
  const rebound = `http://evil.example:${new URL(env.site.origin).port}`;
  const otherOrigins = [hostile.sameSite, hostile.crossSite, rebound];
  await withSitePage(env, { otherOrigins }, async ({ page, context, go }) => {
    await go('/login');
    await logIn(page, USER, PASSWORD);
    assert.equal(target(page), '/status');
    await run({ page, context, go, rebound });
  });
}

const isSite = (response, path, method) =>
  response.url().startsWith(`${env.site.origin}${path}`) && response.request().method() === method;

/**
 * The request of the page to the site's path once its answer has come: an
 * image's answer reaches the server and comes back even when Chromium then
 * keeps it from the page (ERR_BLOCKED_BY_ORB).
 */
function settled(page, path) {
  return new Promise((resolve) => {
    const done = (request) => {
      if (request.url().startsWith(`${env.site.origin}${path}`)) resolve(request);
    };
    page.on('requestfinished', done);
    page.on('requestfailed', done);
  });
}

describe('pages of other sites', () => {
  test('a hidden form posting socks-start to /status with the cookie starts nothing', async () => {
    assert.equal(await socksState(), 'refused', 'the service starts stopped');
    await asAdministrator(async ({ page }) => {
      for (const [origin, cookieSent] of [[hostile.sameSite, true], [hostile.crossSite, false]]) {
        const posted = page.waitForResponse((response) => isSite(response, '/status', 'POST'));
        await page.goto(`${origin}/form.html`);
        const response = await posted;
        assert.equal(response.status(), 403, origin);
        const headers = await response.request().allHeaders();
        assert.equal(headers.origin, origin);
        assert.equal(/user-session=/.test(headers.cookie ?? ''), cookieSent, `the cookie went along from ${origin}`);
        await page.waitForLoadState();
        assert.match(await page.textContent('body'), /did not come from a page of this site/);
        await screenshot(page, `attack-form-${cookieSent ? 'same-site' : 'cross-site'}`);
      }
      assert.equal(await socksState(), 'refused');
    });
  });

  test('images of the switch addresses of before, and an image and a link of /logout, change nothing', async () => {
    await asAdministrator(async ({ page, go }) => {
      const images = [settled(page, '/tools/stream?dest=x&action=socks'), settled(page, '/tools/stream?dest=x&action=monitor'),
        settled(page, '/logout')];
      await page.goto(`${hostile.sameSite}/links.html`);
      for (const request of await Promise.all(images)) {
        // Sent with the administrator's cookie (the same site), answered, and kept from the page.
        assert.match((await request.allHeaders()).cookie ?? '', /user-session=/, request.url());
        assert.equal(request.failure()?.errorText, 'net::ERR_BLOCKED_BY_ORB', request.url());
      }
      // A link followed is a GET too.
      const [followed] = await Promise.all([
        page.waitForResponse((response) => isSite(response, '/logout', 'GET')),
        page.click('#link'),
      ]);
      assert.equal(followed.status(), 405);
      assert.equal(await socksState(), 'refused');
      // The administrator is still logged in: neither image nor link logged out.
      await go('/status');
      assert.equal(target(page), '/status');
      await go('/monitor/config');
      await page.getByText('The monitor is stopped.').waitFor();
    });
  });

  test('a frame of the site is refused', async () => {
    await asAdministrator(async ({ page }) => {
      const framed = page.waitForResponse((response) => isSite(response, '/status', 'GET'));
      await page.goto(`${hostile.sameSite}/frame.html`);
      const response = await framed;
      assert.equal(response.headers()['x-frame-options'], 'DENY');
      assert.match(response.headers()['content-security-policy'], /frame-ancestors 'none'/);
      await page.waitForLoadState();
      const frame = page.frames().find((candidate) => candidate !== page.mainFrame());
      assert.ok(frame, 'no frame');
      // Chromium shows its error page in place of the site.
      assert.ok(!frame.url().startsWith(env.site.origin), `the frame shows ${frame.url()}`);
      await screenshot(page, 'attack-frame');
    });
  });

  test('a foreign name that resolves to the node (DNS rebinding) reaches nothing', async () => {
    await asAdministrator(async ({ page, rebound }) => {
      for (const path of ['/status', '/login', '/robots.txt']) {
        const response = await page.goto(`${rebound}${path}`);
        assert.equal(response.status(), 421, path);
      }
      assert.match(await page.textContent('body'), /does not answer under that name/);
      await screenshot(page, 'attack-rebinding');
    });
  });
});
