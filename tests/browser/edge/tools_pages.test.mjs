// The tools page, the SOCKS page and the internet monitor's page in Chromium,
// against the real site of site.test.mjs: the page's event stream runs real
// pings of loopback addresses, the SOCKS buttons (posts with the form token)
// start and stop the site's real SOCKS service on 127.0.0.1 (checked with a
// connection of our own), and the monitor buttons run the site's real
// monitor, which pings 127.0.0.1.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { connect } from 'node:net';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';
import {
  loggedInCookie,
  screenshot,
  siteAndBrowser,
  sleep,
  target,
  waitUntil,
  withSitePage,
} from './harness.mjs';

const env = siteAndBrowser();
const cookie = () => loggedInCookie(env);

const resultText = (page) => page.locator('#tool-result').textContent();

/** The stream requests the page makes from now on. */
function streamRequests(page) {
  const seen = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname === '/tools/stream') seen.push(url.search);
  });
  return seen;
}

/** Types the destination and presses Ping. */
async function ping(page, dest) {
  await page.fill('#dest', dest);
  await page.getByRole('button', { name: 'Ping', exact: true }).click();
}

/** The ids of the running processes whose whole command line is the page's ping of `dest`. */
async function pingsOf(dest) {
  const commandLine = `ping -c 4 ${dest}`.replaceAll('.', '\\.');
  try {
    const { stdout } = await promisify(execFile)('pgrep', ['-x', '-f', commandLine]);
    return stdout.trim().split('\n');
  } catch (error) {
    if (error.code === 1) return []; // pgrep: no process matched
    throw error;
  }
}

/**
 * What answers on 127.0.0.1:port: "socks" when a SOCKS5 greeting offering
 * no authentication is accepted, "refused" when nothing listens.
 */
function socksState(port) {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.setTimeout(3000, () => {
      socket.destroy();
      reject(new Error(`no answer on port ${port}`));
    });
    socket.once('connect', () => socket.write(Buffer.from([5, 1, 0])));
    socket.once('data', (reply) => {
      socket.destroy();
      resolve(reply.equals(Buffer.from([5, 0])) ? 'socks' : `answered ${reply.toString('hex')}`);
    });
    socket.once('error', (error) => (error.code === 'ECONNREFUSED' ? resolve('refused') : reject(error)));
  });
}

async function waitForSocks(expected) {
  await waitUntil(async () => (await socksState(env.site.socksPort)) === expected, `the SOCKS service ${expected}`);
}

/**
 * Presses the tools page's button of a service (labelled with what it does)
 * and waits for the page it leads back to; the post carries the action and
 * the form token.
 */
async function pressOnTools(page, name, action) {
  const answered = page.waitForResponse(
    (response) => response.request().method() === 'POST' && new URL(response.url()).pathname === '/tools');
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name, exact: true }).click()]);
  const response = await answered;
  assert.equal(response.status(), 303);
  const form = new URLSearchParams(response.request().postData());
  assert.equal(form.get('action'), action);
  assert.match(form.get('csrf'), /^[A-Za-z0-9_-]{43}$/);
  assert.equal(target(page), '/tools');
}

/** The state shown beside a service's button in the form. */
const stateIn = (page, form) => page.locator(`${form} .badge`).textContent();

describe('tools page', () => {
  test('a ping streams its lines into the result area, then the stream ends for good', async () => {
    await withSitePage(env, { cookie: cookie() }, async ({ page, go }) => {
      const streams = streamRequests(page);
      await go('/tools');
      await page.getByRole('heading', { name: 'Tools' }).waitFor();
      await ping(page, '127.0.0.57');
      const text = await waitUntil(async () => {
        const shown = await resultText(page);
        return /^rtt /m.test(shown) && shown;
      }, 'the ping summary', 15000);
      const lines = text.trimEnd().split('\n');
      assert.ok(lines.length >= 5, text);
      assert.match(lines[0], /^PING 127\.0\.0\.57 /);
      assert.equal(lines.filter((line) => /bytes from 127\.0\.0\.57: icmp_seq=\d/.test(line)).length, 4, text);
      assert.match(text, /4 packets transmitted, 4 received/);
      await screenshot(page, 'tools-ping');

      // The ended stream is closed, not reopened (the browser would try again after about 3 s).
      await sleep(4000);
      assert.equal(await resultText(page), text);
      assert.deepEqual(streams, ['?dest=127.0.0.57&action=ping&value=']);
      assert.deepEqual(await pingsOf('127.0.0.57'), []);
    });
  });

  test('a refused destination shows why and runs nothing; no destination shows nothing', async () => {
    await withSitePage(env, { cookie: cookie() }, async ({ page, go }) => {
      await go('/tools');
      const refusals = [
        ['-f', 'destination "-f" refused: it must not begin with "-"'],
        ['a;b', 'destination "a;b" refused: give a host name (letters, digits, "-" and ".") or an IP address'],
        ['-c 9 127.0.0.1', 'destination "-c 9 127.0.0.1" refused: it must not begin with "-"'],
      ];
      for (const [dest, reason] of refusals) {
        await ping(page, dest);
        // The reason alone: ping would have added its own lines or failed with none.
        await waitUntil(async () => (await resultText(page)) === `${reason}\n`, `the refusal of ${dest}`);
      }
      await screenshot(page, 'tools-refused');

      const answered = page.waitForResponse((response) => response.url().includes('/tools/stream?dest=&'));
      await ping(page, '');
      const response = await answered;
      assert.equal(response.status(), 200);
      // The browser does not always keep the body of an event stream that the
      // page has closed: the same request again, read whole, is empty too.
      const body = await page.evaluate(async (url) => (await fetch(url)).text(), response.url());
      assert.equal(body, '');
      await sleep(500);
      assert.equal(await resultText(page), '');
    });
  });

  test('closing the page ends its running ping at once', async () => {
    const dest = '127.0.0.58';
    await withSitePage(env, { cookie: cookie() }, async ({ page, go }) => {
      await go('/tools');
      await ping(page, dest);
      // ping -c 4 runs about 3 s after its first line and prints a line a
      // second: a stream that noticed the close only when writing its next
      // line would end it about 1 s later, so 0.6 s tells the two apart.
      await waitUntil(async () => (await resultText(page)).startsWith(`PING ${dest} `), 'the first line');
      assert.equal((await pingsOf(dest)).length, 1, 'the ping runs while the page shows it');
      await page.close();
      await waitUntil(async () => (await pingsOf(dest)).length === 0, 'the ping to end after the page closed', 600);
    });
  });
});

describe('SOCKS service', () => {
  test('the buttons of the tools page and the SOCKS page start and stop the service and show its state', async () => {
    assert.ok(env.site.socksPort > 0, 'the site names its SOCKS port');
    assert.equal(await socksState(env.site.socksPort), 'refused', 'the service starts stopped');
    await withSitePage(env, { cookie: cookie() }, async ({ page, go }) => {
      await go('/tools');
      assert.equal(await stateIn(page, '#socks-form'), 'Stopped');
      await pressOnTools(page, 'Start SOCKS', 'socks-start');
      await waitForSocks('socks');
      assert.equal(await stateIn(page, '#socks-form'), 'Running');
      await screenshot(page, 'tools-socks-on');
      await pressOnTools(page, 'Stop SOCKS', 'socks-stop');
      await waitForSocks('refused');
      assert.equal(await stateIn(page, '#socks-form'), 'Stopped');

      await go('/socks');
      await page.getByRole('heading', { name: 'SOCKS Proxy' }).waitFor();
      await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Start SOCKS' }).click()]);
      assert.equal(target(page), '/socks');
      await page.getByRole('button', { name: 'Stop SOCKS' }).waitFor();
      assert.equal(await page.locator('main form .badge').textContent(), 'Running');
      assert.equal(await socksState(env.site.socksPort), 'socks');
      await screenshot(page, 'socks-on');
      await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Stop SOCKS' }).click()]);
      assert.equal(target(page), '/socks');
      await page.getByRole('button', { name: 'Start SOCKS' }).waitFor();
      assert.equal(await page.locator('main form .badge').textContent(), 'Stopped');
      assert.equal(await socksState(env.site.socksPort), 'refused');
    });
  });
});

describe('internet monitor', () => {
  const stateLine = (page) => page.getByText(/The monitor is (running|stopped)\./).textContent();
  const monitorState = async (page) => /The monitor is (\w+)\./.exec(await stateLine(page))[1];

  test('the settings form saves good values and shows them again', async () => {
    await withSitePage(env, { cookie: cookie() }, async ({ page, go }) => {
      await go('/monitor/config');
      await page.getByRole('heading', { name: 'Internet Monitor' }).waitFor();
      const plug = await page.inputValue('input[name=plugip]');
      assert.match(plug, /^127\.0\.0\.1:\d+$/);
      assert.equal(await page.inputValue('input[name=targetip]'), '127.0.0.1');
      assert.equal(await page.inputValue('input[name=polltime]'), '30');

      const values = { name: 'Modem plug', polltime: '45', errorlimit: '4', offtime: '12', boottime: '200' };
      for (const [name, value] of Object.entries(values)) await page.fill(`input[name=${name}]`, value);
      await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Apply' }).click()]);
      assert.equal(target(page), '/monitor/config');
      for (const [name, value] of Object.entries(values)) {
        assert.equal(await page.inputValue(`input[name=${name}]`), value, name);
      }
      assert.equal(await page.inputValue('input[name=plugip]'), plug);
      assert.equal(await page.inputValue('input[name=targetip]'), '127.0.0.1');
      // The save checked the plug, which refuses every connection.
      assert.match(await page.locator('#monitor-history').textContent(), /SmartPlug - device did not respond/);
      await screenshot(page, 'monitor-config-saved');
    });
  });

  test('the tools page button runs the monitor and a save of the monitor page stops it', async () => {
    const showCard = (page) => page.$eval('#monitor-card', (card) => card.classList.remove('d-none'));
    await withSitePage(env, { cookie: cookie() }, async ({ page, go }) => {
      await go('/monitor/config');
      assert.equal(await monitorState(page), 'stopped');

      await go('/tools');
      // The page keeps this card hidden; shown here so its button is clicked as a visitor would.
      assert.equal(await page.locator('#monitor-card').isVisible(), false);
      await showCard(page);
      await pressOnTools(page, 'Start Monitor', 'monitor-start');
      await go('/monitor/config');
      assert.equal(await monitorState(page), 'running');
      // The running loop's first ping of 127.0.0.1 answers: the history says so.
      await waitUntil(async () => {
        await go('/monitor/config');
        return /Network is active/.test(await page.locator('#monitor-history').textContent());
      }, 'the monitor to see the network', 10000);
      await screenshot(page, 'monitor-running');

      await go('/tools');
      assert.equal(await stateIn(page, '#monitor-form'), 'Running', 'the card shows the running monitor');
      await showCard(page);
      await pressOnTools(page, 'Stop Monitor', 'monitor-stop');
      await go('/monitor/config');
      assert.equal(await monitorState(page), 'stopped');

      await go('/tools');
      await showCard(page);
      await pressOnTools(page, 'Start Monitor', 'monitor-start');
      await go('/monitor/config');
      assert.equal(await monitorState(page), 'running');
      // The page's form has no switch field, so any save stops the monitor.
      await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Apply' }).click()]);
      assert.equal(await monitorState(page), 'stopped');
    });
  });
});
