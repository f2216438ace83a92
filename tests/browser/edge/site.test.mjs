// The edge node's web site in Chromium: the real site (router, sessions,
// pages, embedded assets) on 127.0.0.1 with a temporary device store. The
// login is the site's injectable one, accepting "admin" / "secret".
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { hostname } from 'node:os';
import { extname, join } from 'node:path';
import { describe, test } from 'node:test';
import {
  PASSWORD,
  SESSION_COOKIE,
  SCRIPT_DEVICE_NAME,
  USER,
  assetsDir,
  logIn,
  loggedInCookie,
  screenshot,
  sessionCookieOf,
  signId,
  siteAndBrowser,
  target,
  withSitePage,
} from './harness.mjs';

const env = siteAndBrowser();

describe('static files', () => {
  const TYPES = {
    '.css': /^text\/css/,
    '.js': /javascript/,
    '.woff2': /^font\/woff2/,
    '.woff': /^font\/woff/,
    '.png': /^image\/png/,
    '.svg': /^image\/svg\+xml/,
    '.gif': /^image\/gif/,
    '.ico': /^image\/(x-icon|vnd\.microsoft\.icon)/,
    '.txt': /^text\/plain/,
  };

  test('every staged file is served without a login, byte for byte, with its type', async () => {
    assert.ok(assetsDir, 'KALVESTA_EDGE_ASSETS_DIR names the staged files');
    const files = readdirSync(assetsDir, { recursive: true, withFileTypes: true })
      .filter((entry) => entry.isFile())
      .map((entry) => join(entry.parentPath ?? entry.path, entry.name).slice(assetsDir.length));
    assert.ok(files.length >= 20, `only ${files.length} staged files`);
    for (const file of files) {
      const response = await fetch(env.site.origin + file, { redirect: 'manual' });
      assert.equal(response.status, 200, file);
      assert.match(response.headers.get('content-type') ?? '', TYPES[extname(file)], file);
      assert.equal(response.headers.get('set-cookie'), null, `${file} touched the session`);
      assert.ok(Buffer.from(await response.arrayBuffer()).equals(readFileSync(join(assetsDir, file))), file);
    }
    assert.equal(await (await fetch(`${env.site.origin}/robots.txt`)).text(), 'User-agent: *\nDisallow: /\n');
  });

  test('paths that name no file answer 404', async () => {
    for (const path of ['/nothing-here', '/css/nothing.css', '/css/', '/css/../../../etc/passwd', '/js//../status.html']) {
      const response = await fetch(env.site.origin + path);
      assert.equal(response.status, 404, path);
    }
  });

  test('the browser gets a 404 page for a missing path', async () => {
    await withSitePage(env, {}, async ({ page, go }) => {
      const response = await go('/nothing-here');
      assert.equal(response.status(), 404);
    });
  });
});

describe('login', () => {
  test('a guarded page sends the visitor to the login, which brings them back with the query', async () => {
    await withSitePage(env, {}, async ({ page, context, go }) => {
      await go('/network?tab=1');
      assert.equal(target(page), '/login');
      assert.match(await page.textContent('body'), /You are connecting to .+ from 127\.0\.0\.1/);
      await screenshot(page, 'login');
      // The visitor's session: its cookie holds an id only, out of reach of scripts and of other sites.
      const visitor = await sessionCookieOf(context);
      assert.match(visitor.value, /^[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{43}$/);
      assert.equal(visitor.httpOnly, true);
      assert.equal(visitor.sameSite, 'Strict');

      await logIn(page, USER, PASSWORD);
      assert.equal(target(page), '/network?tab=1');
      // A login moves the session to a new id.
      assert.notEqual((await sessionCookieOf(context)).value, visitor.value);
      // The user name in title case heads the navigation bar's menu.
      await page.locator('nav').getByText('Admin', { exact: true }).waitFor();
    });
  });

  test('refused logins show the empty form again and keep the page to return to', async () => {
    await withSitePage(env, {}, async ({ page, go }) => {
      await go('/status?from=test');
      for (const [username, password] of [
        [USER, 'wrong'],
        [USER, ''],
        ['someone', PASSWORD],
      ]) {
        await logIn(page, username, password);
        assert.equal(target(page), '/login', `${username} / ${password}`);
        assert.equal((await page.textContent('#login-message'))?.trim(), 'Wrong user name or password.');
        assert.equal(await page.inputValue('input[name=username]'), '');
        assert.equal(await page.inputValue('input[name=password]'), '');
      }
      await logIn(page, USER, PASSWORD);
      assert.equal(target(page), '/status?from=test');
    });
  });

  test("the login page's eye button shows and hides the password", async () => {
    await withSitePage(env, {}, async ({ page, go }) => {
      await go('/login');
      await page.fill('#password', 'hunter2');
      await page.click('#toggle-password');
      assert.equal(await page.getAttribute('#password', 'type'), 'text');
      await page.click('#toggle-password');
      assert.equal(await page.getAttribute('#password', 'type'), 'password');
    });
  });
});

describe('sessions', () => {
  const otherKey = 'not the key of this site';
  // Each case: a cookie in the browser, and where /status then leads.
  const cases = [
    ['the cookie of a login', () => loggedInCookie(env), '/status'],
    ['a well-signed id of no session (a forged or old cookie)', () => signId(env.site.key, 'A'.repeat(43)), '/login'],
    ['a live id signed with another key', async () => signId(otherKey, (await loggedInCookie(env)).split('.')[0]), '/login'],
    ['a cookie altered after signing', async () => {
      const [id, mac] = (await loggedInCookie(env)).split('.');
      return `${id.slice(0, -1)}${id.endsWith('A') ? 'B' : 'A'}.${mac}`;
    }, '/login'],
    ['a cookie that is not a session', async () => 'garbage', '/login'],
  ];
  for (const [name, cookie, landing] of cases) {
    test(`${name} leads to ${landing}`, async () => {
      await withSitePage(env, { cookie: cookie() }, async ({ page, go }) => {
        await go('/status');
        assert.equal(target(page), landing);
      });
    });
  }

  test('logout from the menu ends the session, and its cookie opens nothing afterwards', async () => {
    const cookie = await loggedInCookie(env);
    await withSitePage(env, { cookie }, async ({ page, context, go }) => {
      await go('/status');
      await page.locator('nav').getByText('Admin', { exact: true }).click();
      await screenshot(page, 'user-menu');
      await Promise.all([page.waitForURL('**/login'), page.locator('nav').getByText('Logout', { exact: true }).click()]);
      const left = await sessionCookieOf(context);
      assert.notEqual(left?.value, cookie, 'the old cookie is still in the browser');
      await go('/status');
      assert.equal(target(page), '/login');
      // The copy of the cookie an attacker might have kept.
      await context.addCookies([{ name: 'user-session', value: cookie, url: env.site.origin }]);
      await go('/config');
      assert.equal(target(page), '/login');
    });
  });
});

describe('https', () => {
  test('plain pages link to the encrypted site, where a login keeps its cookie to HTTPS', async () => {
    const secure = env.site.secureOrigin;
    assert.ok(secure, 'the site program named no HTTPS address');
    await withSitePage(env, { otherOrigins: [secure] }, async ({ page, context, go }) => {
      await go('/login');
      const link = page.locator('#plain-http-notice a');
      assert.equal(await link.getAttribute('href'), `${secure}/login`);
      await screenshot(page, 'plain-http-notice');
      await Promise.all([page.waitForURL(`${secure}/login`), link.click()]);
      assert.equal(await page.locator('#plain-http-notice').count(), 0, 'the notice shows over HTTPS');
      await logIn(page, USER, PASSWORD);
      assert.equal(target(page), '/status');
      const cookie = (await context.cookies(secure)).find((c) => c.name === `__Host-${SESSION_COOKIE}`);
      assert.ok(cookie?.secure && cookie.httpOnly && cookie.sameSite === 'Strict', JSON.stringify(cookie));
      await screenshot(page, 'https-status');
    });
  });
});

describe('pages', () => {
  test('a device named as a script tag is shown as text and never runs', async () => {
    await withSitePage(env, { cookie: loggedInCookie(env) }, async ({ page, go }) => {
      for (const [path, name] of [['/status', 'status'], ['/network', 'network']]) {
        await go(path);
        assert.equal(target(page), path);
        await page.evaluate(() => document.fonts.ready);
        await page.getByText(SCRIPT_DEVICE_NAME, { exact: true }).first().waitFor();
        const injected = await page.$$eval('script', (scripts) =>
          scripts.filter((script) => script.textContent.includes('alert(1)')).length);
        assert.equal(injected, 0, `a script element from the device name on ${path}`);
        await screenshot(page, name);
      }
    });
  });

  test('the status page shows the mesh, the host name as it is and the forwards under their own heading', async () => {
    await withSitePage(env, { cookie: loggedInCookie(env) }, async ({ page, go }) => {
      await go('/status');
      assert.equal(await page.locator('h1').textContent(), `Device: ${hostname()}`);
      assert.equal(await page.title(), `${hostname()} - Status`);
      // The site's mesh report: the tunnel up, two of three peers answering.
      const mesh = page.locator('#mesh-state');
      assert.equal(await mesh.locator('#mesh-tunnel').textContent(), 'Running');
      assert.equal(await mesh.locator('#mesh-peers').textContent(), '3');
      assert.equal(await mesh.locator('#mesh-answered').textContent(), '2 answered a handshake in the last 3 minutes');
      assert.equal(await mesh.locator('#mesh-internet').textContent(), 'Online');
      assert.equal(await mesh.locator('#mesh-sync-outcome').textContent(), 'ok');
      await page.getByRole('heading', { name: 'Port Forwards' }).waitFor();
      assert.equal(await page.getByText('Local Network Devices').count(), 0);
      // Each service's state stands beside a button that says what it does.
      const services = page.locator('#services');
      assert.deepEqual(await services.locator('.badge').allTextContents(), ['Idle', 'Stopped', 'Stopped']);
      assert.deepEqual(await services.getByRole('button').allTextContents(), ['Scan Now', 'Start SOCKS', 'Start Monitor']);
      await screenshot(page, 'status-mesh');
    });
  });

  test('the user menu leads to the node settings and the internet monitor', async () => {
    await withSitePage(env, { cookie: loggedInCookie(env) }, async ({ page, go }) => {
      const items = [['Node Settings', '/config', 'Config'], ['Internet Monitor', '/monitor/config', 'Internet Monitor']];
      for (const [item, path, heading] of items) {
        await go('/status');
        await page.locator('#user-menu').click();
        await Promise.all([page.waitForNavigation(), page.getByRole('link', { name: item }).click()]);
        assert.equal(target(page), path);
        await page.getByRole('heading', { name: heading, exact: true }).waitFor();
      }
    });
  });

  test('the device page refuses ports that are no port numbers under their fields and saves nothing', async () => {
    const device = '/forward/192.168.77.20';
    await withSitePage(env, { cookie: loggedInCookie(env) }, async ({ page, go }) => {
      await go(device);
      const add = page.getByRole('button', { name: 'Add Port' });
      assert.ok(await add.evaluate((button) => button.scrollWidth <= button.clientWidth), 'the button label is cut');
      await page.fill('#newport', 'abc');
      const [added] = await Promise.all([page.waitForNavigation(), add.click()]);
      assert.equal(added.status(), 422);
      assert.equal(target(page), device);
      assert.equal(await page.locator('#newport-error').textContent(), 'Enter a port number from 1 to 65535.');
      assert.equal(await page.inputValue('#newport'), 'abc');
      await screenshot(page, 'device-added-port-refused');

      const rtsp = page.locator('#ports tbody tr', { has: page.locator('span.badge', { hasText: /^554$/ }) });
      await page.fill('#newport', '');
      await rtsp.locator('input[name=srcport]').fill('99999');
      const [applied] = await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Apply' }).click()]);
      assert.equal(applied.status(), 422);
      assert.equal(await rtsp.locator('.invalid-feedback').textContent(), 'Use a source port from 10000 to 11000.');
      assert.equal(await rtsp.locator('input[name=srcport]').inputValue(), '99999');
      await screenshot(page, 'device-source-port-refused');

      await go(device);
      assert.equal(await rtsp.locator('input[name=srcport]').inputValue(), '10554', 'the refused port was stored');
      assert.doesNotMatch(await page.textContent('#active-forwards'), /:0\b/);
    });
  });

  test('the font, icons and logo come from the site itself', async () => {
    await withSitePage(env, { cookie: loggedInCookie(env) }, async ({ page, go }) => {
      const loaded = [];
      page.on('requestfinished', (request) => loaded.push(new URL(request.url()).pathname));
      await go('/status');
      await page.evaluate(() => document.fonts.ready);
      const looks = await page.evaluate(() => ({
        font: getComputedStyle(document.body).fontFamily,
        roboto: document.fonts.check('16px Roboto'),
        icons: document.fonts.check('16px bootstrap-icons'),
        logo: document.querySelector('img[src="/images/kalvesta.svg"]')?.naturalWidth ?? 0,
      }));
      assert.match(looks.font, /^"?Roboto/);
      assert.ok(looks.roboto, 'Roboto is not loaded');
      assert.ok(looks.icons, 'the icon font is not loaded');
      assert.ok(looks.logo > 0, 'the logo did not load');
      assert.ok(loaded.some((path) => /^\/css\/fonts\/roboto-latin-\d00-normal\.woff2$/.test(path)), loaded.join(' '));
    });
  });
});
