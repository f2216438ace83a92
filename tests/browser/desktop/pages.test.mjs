// The desktop pages in Chromium, talking to a scripted backend through the
// real bridge module (frontend/src/lib/backend.js).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { settings } from '../../../frontend/src/settings.js';
import {
  ScriptedBackend,
  launchBrowser,
  loggedInAgent,
  loggedOutAgent,
  peer,
  screenshot,
  secondsAgo,
  servePages,
  sleep,
  waitUntil,
} from './harness.mjs';

const LOGIN_FAILED = 'Login failed. Check your credentials and try again.';
const NO_CONNECTION = 'Could not connect. Try again later.';
const UNEXPECTED = 'An unexpected error occurred.';
const NO_RIGHTS =
  "Your user may not change this computer's network: join the group kalvesta " +
  '(sudo usermod -aG kalvesta $USER) and log in to the desktop again.';

let browser;
let server;

before(async () => {
  server = await servePages();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/**
 * Opens the pages at `route` with a scripted backend showing `agent`, runs
 * `run`, then checks what must hold for every page: no request left the
 * loopback server, every message followed the protocol, no script failed.
 */
async function withPages(route, { agent = loggedInAgent(), overrides, permissions, viewport } = {}, run) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 600, height: 800 } });
  try {
    if (permissions) await context.grantPermissions(permissions, { origin: server.origin });
    const page = await context.newPage();
    page.setDefaultTimeout(10000);
    const requests = [];
    const scriptErrors = [];
    page.on('request', (request) => requests.push(request.url()));
    page.on('pageerror', (error) => scriptErrors.push(error.message));
    const backend = new ScriptedBackend(page, agent, overrides);
    await backend.install();
    const go = (path) => page.goto(`${server.origin}/index.html#${path}`);
    await go(route);
    await run({ page, backend, agent, go, requests });
    const outside = requests.filter((url) => !url.startsWith(`${server.origin}/`) && !url.startsWith('data:'));
    assert.deepEqual(outside, [], 'requests that left the loopback server');
    assert.deepEqual(backend.protocolErrors, [], 'malformed messages to the backend');
    assert.deepEqual(scriptErrors, [], 'script errors in the page');
  } finally {
    await context.close();
  }
}

const hashOf = (page) => page.evaluate(() => window.location.hash);

function waitForHash(page, hash) {
  return waitUntil(async () => (await hashOf(page)) === hash, `the route ${hash}`);
}

// What the web view reports when the desktop window is hidden or shown.
async function setHidden(page, hidden) {
  await page.evaluate((value) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

async function waitForText(page, selector, expected) {
  let actual;
  try {
    await waitUntil(async () => {
      actual = (await page.locator(selector).first().textContent({ timeout: 1000 }).catch(() => null))?.trim();
      return actual === expected;
    }, `"${expected}" in ${selector}`);
  } catch (error) {
    throw new Error(`${error.message}; it shows ${JSON.stringify(actual)}`);
  }
}

function titleIs(page, title) {
  return waitForText(page, 'h1.titlebar-title', title);
}

/** The cells of the status table's rows of one kind, as text and tooltip. */
function rowsOf(page, rowSelector) {
  return page.$$eval(rowSelector, (rows) =>
    rows.map((row) => ({
      ball: row.querySelector('[data-ball]')?.dataset.ball ?? null,
      ballTooltip: row.querySelector('[data-ball]')?.title ?? null,
      name: row.querySelector('.name')?.textContent.trim() ?? null,
      tunnelName: row.querySelector('.tunnel-name')?.textContent.trim() ?? null,
      tunnelTooltip: row.querySelector('.tunnel-name')?.title ?? null,
      status: row.querySelector('.status')?.textContent.trim() ?? null,
      statusTooltip: row.querySelector('.status')?.title ?? null,
      inactive: row.classList.contains('inactive'),
    })),
  );
}

/** An agent with peers of every kind and two relay nodes, as a busy network shows it. */
function busyAgent() {
  const agent = loggedInAgent();
  const threeHoursAgo = secondsAgo(3 * 3600);
  agent.peers = [
    peer({ Name: 'nas', Description: 'Office NAS', PrivateDNS: 'nas.kalvesta', SecureIP: '100.64.0.11',
      PublicKey: 'K1=', IsLocal: true, IsAlive: true, LastContact: threeHoursAgo }),
    peer({ Name: 'gw', PrivateDNS: 'gw.kalvesta', SecureIP: '100.64.0.12', PublicKey: 'K2=',
      RelayHost: true, IsAlive: true, LastContact: threeHoursAgo }),
    peer({ Name: 'laptop', Description: 'Bob laptop', PrivateDNS: 'laptop.kalvesta', SecureIP: '100.64.0.13',
      PublicKey: 'K3=', IsAlive: true, LastContact: threeHoursAgo }),
    peer({ Name: 'phone', PrivateDNS: 'phone.kalvesta', SecureIP: '100.64.0.14', PublicKey: 'K4=',
      IsContact: true, LastContact: threeHoursAgo }),
    peer({ Name: 'old-pc', PrivateDNS: 'old-pc.kalvesta', SecureIP: '100.64.0.15', PublicKey: 'K5=' }),
  ];
  delete agent.peers[4].Description; // a peer record without the key at all
  const wireguard = agent.config.Wireguard;
  wireguard.Peers = agent.peers;
  wireguard.RelayHost = true;
  wireguard.Relays = [
    { Node: 'gw.kalvesta', Dest: 'intranet.example', Subnet: '', Active: true },
    { Node: 'gw.kalvesta', Dest: 'intranet.example', Subnet: '', Active: true },
    { Node: 'lab.kalvesta', Dest: '10.20.0.0/24', Subnet: '10.20.0.0/24', Active: true },
    { Node: 'lab.kalvesta', Dest: '10.30.0.0/24', Subnet: '10.30.0.0/24', Active: true },
  ];
  agent.brokerContact = threeHoursAgo;
  agent.logLines = Array.from({ length: 200 }, (_, i) => `2024-08-13 08:19:${String(i % 60).padStart(2, '0')} INFO line ${i}`);
  return agent;
}

describe('routes and the login gate', () => {
  test('"/" opens the login page before login, and the status page after it', async () => {
    const agent = loggedOutAgent();
    agent.login = ({ username, password }) => {
      const ok = username === 'alice' && password === 'secret';
      if (ok) agent.config.Authenticated = true; // the backend's copy of the configuration follows the login
      return { Authenticated: ok, Error: ok ? '' : 'login failed' };
    };
    await withPages('/', { agent }, async ({ page, go, backend }) => {
      await waitForHash(page, '#/login');
      await titleIs(page, 'Kalvesta Login');
      await screenshot(page, 'login');

      await page.fill('#username', 'alice');
      await page.fill('#password', 'secret');
      await page.click('button[type=submit]');
      await waitForHash(page, '#/status');
      await titleIs(page, 'Kalvesta Network Status');

      // A fresh start at "/" goes straight to the status page now.
      await go('/');
      await page.reload();
      await waitForHash(page, '#/status');
      await titleIs(page, 'Kalvesta Network Status');
      assert.ok(backend.callsOf('Config').length >= 3, 'the gate asks the backend each time');
    });
  });

  test('every page that needs login sends a logged-out user to the login page', async () => {
    await withPages('/login', { agent: loggedOutAgent() }, async ({ page, go, backend }) => {
      for (const route of ['/status', '/config', '/relay', '/logs']) {
        await go(route);
        await waitForHash(page, '#/login');
        await titleIs(page, 'Kalvesta Login');
      }
      // None of the gated pages got to work.
      for (const method of ['GetPeerLastContact', 'RelayHostEnable', 'LoadLog', 'LogSource']) {
        assert.deepEqual(backend.callsOf(method), [], `${method} before login`);
      }
    });
  });

  test('each page sets its title, and fonts and icons load from the program itself', async () => {
    const pages = [
      ['/status', 'Kalvesta Network Status', 'status'],
      ['/config', 'Kalvesta Configuration', 'config'],
      ['/relay', 'Kalvesta Relay Config', 'relay'],
      ['/logs', 'Kalvesta Agent Log', 'logs'],
    ];
    await withPages('/status', { agent: busyAgent() }, async ({ page, go, requests }) => {
      for (const [route, title, name] of pages) {
        await go(route);
        await titleIs(page, title);
        await page.evaluate(() => document.fonts.ready);
        await sleep(300); // values that arrive with the first answers
        await screenshot(page, name);
      }
      const loaded = requests.filter((url) => /\.(woff2?|css|js)$/.test(url));
      assert.ok(loaded.some((url) => url.endsWith('.woff2')), 'a font file was loaded');
      assert.ok(loaded.every((url) => url.startsWith(server.origin)), 'assets come from the program');
    });
  });

  test('an unknown route shows the error page with its status code', async () => {
    await withPages('/nowhere', {}, async ({ page }) => {
      await waitForText(page, '.error-status', '404');
      await waitForText(page, '.error-message', 'Not Found');
      await screenshot(page, 'error');
    });
  });
});

describe('login page', () => {
  test('failed logins show their message; the user name goes as typed', async () => {
    const agent = loggedOutAgent();
    const cases = [
      { reply: () => ({ Authenticated: false, Error: 'login failed' }), message: LOGIN_FAILED },
      {
        reply: () => ({ Authenticated: false, Error: 'permission denied' }),
        message: NO_RIGHTS,
      },
      {
        reply: () => ({ Authenticated: false, Error: 'Post "https://account/login": dial tcp: connection refused' }),
        message: NO_CONNECTION,
      },
      {
        reply: () => {
          throw new Error('the agent is not running');
        },
        message: UNEXPECTED,
      },
    ];
    await withPages('/login', { agent }, async ({ page, backend }) => {
      await page.locator('#username').waitFor();
      assert.equal(await page.locator('.login-error').count(), 0, 'no error box before an attempt');
      for (const { reply, message } of cases) {
        agent.login = reply;
        const attempts = backend.callsOf('GoLogin').length;
        await page.fill('#username', ' Alice.Example@Mail.COM');
        await page.fill('#password', 'pa ss');
        await page.click('button[type=submit]');
        await waitForText(page, '.login-error', message);
        const calls = backend.callsOf('GoLogin');
        assert.equal(calls.length, attempts + 1);
        assert.deepEqual(calls.at(-1).args, [{ username: ' Alice.Example@Mail.COM', password: 'pa ss' }]);
        assert.equal(await hashOf(page), '#/login');
      }
    });
  });

  test('the eye shows and hides the password; the three links open the maker\'s pages', async () => {
    await withPages('/login', { agent: loggedOutAgent() }, async ({ page, backend }) => {
      const password = page.locator('#password');
      const eye = page.locator('.password-toggle i');
      await page.fill('#password', 'secret');
      assert.equal(await password.getAttribute('type'), 'password');
      await page.click('.password-toggle');
      assert.equal(await password.getAttribute('type'), 'text');
      assert.match(await eye.getAttribute('class'), /bi-eye-slash/);
      assert.equal(await password.inputValue(), 'secret');
      await page.click('.password-toggle');
      assert.equal(await password.getAttribute('type'), 'password');
      assert.doesNotMatch(await eye.getAttribute('class'), /bi-eye-slash/);

      const links = [
        ['Learn more', settings.homeURL],
        ['Sign Up', settings.signUpURL],
        ['Forgot password', settings.passwordResetURL],
      ];
      for (const [label, url] of links) {
        await page.getByRole('button', { name: label, exact: true }).click();
        await backend.waitForCall('Shell.OpenURL', (args) => args[0] === url);
      }
      assert.equal(new Set(links.map(([, url]) => url)).size, 3, 'three different pages');
    });
  });

  test('a login from the command line opens the status page at the next poll', async () => {
    const agent = loggedOutAgent();
    await withPages('/login', { agent }, async ({ page, backend }) => {
      await titleIs(page, 'Kalvesta Login');
      await sleep(1200);
      assert.equal(await hashOf(page), '#/login', 'stays while logged out');
      // `kalvesta login` in a terminal: the agent's next snapshot says so.
      await backend.update((a) => {
        a.config.Authenticated = true;
        a.config.Username = 'alice@example.com';
      });
      await waitForHash(page, '#/status');
      await titleIs(page, 'Kalvesta Network Status');
      assert.deepEqual(backend.callsOf('GoLogin'), []);
    });
  });

  test('a store that already says logged in sends the login page on to the status page', async () => {
    await withPages('/status', {}, async ({ page, go }) => {
      await titleIs(page, 'Kalvesta Network Status');
      await page.locator('.this-node').waitFor();
      await go('/login');
      await waitForHash(page, '#/status');
    });
  });
});

describe('status page', () => {
  test('peer rows: balls, names, tunnel names and status tooltips', async () => {
    await withPages('/status', { agent: busyAgent() }, async ({ page }) => {
      await page.locator('tr.peer').nth(4).waitFor();
      const [thisNode] = await rowsOf(page, 'tr.this-node');
      assert.deepEqual(thisNode, {
        ball: 'local', ballTooltip: 'local', name: 'This Computer', tunnelName: 'desk.kalvesta',
        tunnelTooltip: '100.64.0.10', status: 'ok', statusTooltip: 'connected -', inactive: false,
      });
      const peers = await rowsOf(page, 'tr.peer');
      const row = (ball, name, tunnelName, tunnelTooltip, status, statusTooltip, inactive = false) => ({
        ball, ballTooltip: ball, name, tunnelName, tunnelTooltip, status, statusTooltip, inactive,
      });
      assert.deepEqual(peers, [
        row('local', 'Office NAS', 'nas.kalvesta', '100.64.0.11', 'local', 'local 3h ago'),
        row('active', 'gw', 'gw.kalvesta', '100.64.0.12', 'relay', 'relay server contact 3h ago'),
        row('active', 'Bob laptop', 'laptop.kalvesta', '100.64.0.13', 'ok', 'connected 3h ago'),
        row('relay', 'phone', 'phone.kalvesta', '100.64.0.14', 'r ok', 'via relay 3h ago'),
        row('offline', 'old-pc', 'old-pc.kalvesta', '100.64.0.15', '-', '-', true),
      ]);
      const heads = await page.$$eval('table.peers thead th', (cells) =>
        cells.map((cell) => [cell.textContent.trim(), cell.colSpan]),
      );
      assert.deepEqual(heads, [['Device', 2], ['Tunnel Name', 1], ['Status', 1]]);
    });
  });

  test('relative times advance every second without a new snapshot', async () => {
    const agent = loggedInAgent();
    agent.servers[0].LastContact = secondsAgo(5);
    agent.peers = [peer({ Name: 'laptop', PrivateDNS: 'laptop.kalvesta', IsAlive: true, LastContact: secondsAgo(5) })];
    await withPages('/status', { agent }, async ({ page }) => {
      await page.locator('tr.peer').waitFor();
      const seconds = async () => {
        const rows = [...(await rowsOf(page, 'tr.this-node')), ...(await rowsOf(page, 'tr.peer'))];
        return rows.map((row) => Number(/connected (\d+)s ago/.exec(row.statusTooltip)?.[1]));
      };
      const first = await seconds();
      await sleep(2500);
      const later = await seconds();
      for (const [i, value] of first.entries()) {
        assert.ok(Number.isInteger(value), `a time in seconds at first: ${first}`);
        assert.ok(later[i] >= value + 2, `row ${i} went from ${value}s to ${later[i]}s`);
      }
    });
  });

  test('without peers: "Not enough devices available."', async () => {
    await withPages('/status', {}, async ({ page }) => {
      const row = page.locator('tr.no-peers');
      await row.waitFor();
      assert.equal(await row.locator('[data-ball]').getAttribute('data-ball'), 'error');
      assert.equal(await row.locator('.fw-bold').textContent(), 'Not enough devices available.');
      assert.match(await row.textContent(), /Install on at least one other device to establish your private network/);
      assert.equal(await page.locator('tr.peer').count(), 0);
      await screenshot(page, 'status-no-peers');
    });
  });

  test('tunnels not running: this computer offline and nothing else, until a snapshot says Running', async () => {
    const agent = busyAgent();
    agent.appState.tunnel = 'Stopped';
    await withPages('/status', { agent }, async ({ page, backend }) => {
      await page.locator('tr.tunnels-inactive').waitFor();
      const [thisNode] = await rowsOf(page, 'tr.this-node');
      assert.equal(thisNode.ball, 'offline');
      assert.equal(thisNode.status, 'offline');
      assert.equal(thisNode.statusTooltip, 'Tunnels are not running');
      const [inactive] = await rowsOf(page, 'tr.tunnels-inactive');
      assert.equal(inactive.ball, 'offline');
      assert.equal((await page.locator('tr.tunnels-inactive').textContent()).trim(), 'Tunnels are currently inactive.');
      assert.equal(await page.locator('tr.peer, tr.no-peers, table.relays').count(), 0);
      await screenshot(page, 'status-tunnels-stopped');

      await backend.update((a) => (a.appState.tunnel = 'Running'));
      await page.locator('tr.peer').nth(4).waitFor();
      assert.equal(await page.locator('tr.tunnels-inactive').count(), 0);
      assert.equal(await page.locator('table.relays').count(), 1);
    });
  });

  test('relays: grouped by node, one switch for all that calls RelayHostEnable', async () => {
    await withPages('/status', { agent: busyAgent() }, async ({ page, backend }) => {
      await page.locator('tr.relay-row').nth(1).waitFor();
      const relayRows = () =>
        page.$$eval('tr.relay-row', (rows) =>
          rows.map((row) => ({
            marker: Boolean(row.querySelector('.bi-play-fill')),
            destinations: row.querySelector('.relay-destinations').textContent,
            node: row.querySelector('.relay-node').textContent,
            on: row.querySelector('input[role=switch]').checked,
            tooltip: row.querySelector('.switch').title,
            inactive: row.classList.contains('inactive'),
          })),
        );
      const row = (destinations, node, on) => ({
        marker: true, destinations, node, on, tooltip: 'Enable/Disable Relay', inactive: !on,
      });
      assert.deepEqual(await relayRows(), [
        row('intranet.example', 'gw.kalvesta', true),
        row('10.20.0.0/24, 10.30.0.0/24', 'lab.kalvesta', true),
      ]);
      const heads = await page.$$eval('tr.relay-head', (rows) =>
        rows.map((r) => [...r.cells].map((cell) => `${cell.textContent}/${cell.colSpan}`).join(' | ')),
      );
      assert.deepEqual(heads, Array(2).fill('Relay Destination/2 | Send to Tunnel/1 | Status/1'));
      await backend.waitForCall('RelayHostEnable');
      assert.deepEqual(backend.callsOf('RelayHostEnable').map((c) => c.args), [[true, '']]);

      await page.locator('tr.relay-row').nth(1).locator('input[role=switch]').click();
      await backend.waitForCall('RelayHostEnable', (args) => args[0] === false);
      assert.deepEqual(await relayRows(), [
        row('intranet.example', 'gw.kalvesta', false),
        row('10.20.0.0/24, 10.30.0.0/24', 'lab.kalvesta', false),
      ]);
      assert.deepEqual(backend.callsOf('RelayHostEnable').map((c) => c.args), [[true, ''], [false, '']]);
    });
  });

  test('the status header\'s pictures and tooltips follow the words of each snapshot', async () => {
    const cases = [
      [{ agent: 'Running', tunnel: 'Running', internet: 'Online' },
        ['laptop+check-circle-fill', 'cloud+arrow-down-up', 'cloud+check-circle-fill']],
      [{ agent: 'Stopped', tunnel: 'Starting', internet: 'Offline' },
        ['laptop+x-circle-fill', 'cloud+three-dots', 'cloud+x-circle-fill']],
      [{ agent: 'Running', tunnel: 'Stopping', internet: 'Unknown' }, ['laptop+check-circle-fill', 'cloud+three-dots', 'cloud']],
      [{ tunnel: 'Stopped' }, ['laptop', 'cloud+x-circle-fill', 'cloud']],
      [{ agent: 'Restarting', tunnel: 'Broken', internet: 'Flaky' }, [null, null, null]],
    ];
    await withPages('/status', {}, async ({ page, backend }) => {
      for (const [appState, pictures] of cases) {
        await backend.update((a) => (a.appState = appState));
        const expected = ['agent', 'tunnel', 'internet'].map((key, i) => ({
          label: ['Agent', 'Tunnels', 'Internet'][i],
          tooltip: appState[key] ?? 'Unknown',
          picture: pictures[i],
        }));
        let shown;
        await waitUntil(async () => {
          shown = await page.$$eval('.status-item', (items) =>
            items.map((item) => ({
              label: item.querySelector('.status-label').textContent,
              tooltip: item.title,
              picture: item.querySelector('[data-picture]')?.dataset.picture ?? null,
            })),
          );
          return JSON.stringify(shown) === JSON.stringify(expected);
        }, `the header for ${JSON.stringify(appState)}`).catch((error) => {
          assert.deepEqual(shown, expected, error.message);
        });
      }
    });
  });

  test('clicking a tunnel name copies it and shows "copied" for 2 seconds', async () => {
    const agent = busyAgent();
    await withPages('/status', { agent, permissions: ['clipboard-read', 'clipboard-write'] }, async ({ page }) => {
      await page.locator('tr.peer').first().waitFor();
      const copiedIcons = () => page.$$eval('.copy-icon', (icons) => icons.map((icon) => icon.dataset.copied));
      assert.ok((await copiedIcons()).every((state) => state === 'false'));

      await page.locator('tr.peer').nth(2).locator('.tunnel-name').click();
      const clickedAt = Date.now();
      await waitUntil(async () => (await copiedIcons()).every((state) => state === 'true'), 'the copied pictures');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'laptop.kalvesta');
      await waitUntil(async () => (await copiedIcons()).every((state) => state === 'false'), 'the plain pictures', 6000);
      // The lower bound is the rule; the upper one only leaves room for a busy machine.
      const shownFor = Date.now() - clickedAt;
      assert.ok(shownFor >= 1900 && shownFor < 5000, `"copied" shown for ${shownFor} ms`);
    });
  });
});

describe('configuration page', () => {
  test('"Loading..." until the first snapshot, then every row', async () => {
    let releaseSnapshot;
    const snapshotHeld = new Promise((resolve) => (releaseSnapshot = resolve));
    const agent = busyAgent();
    const overrides = {
      GetAgentState: async (backend) => {
        await snapshotHeld;
        return backend.snapshot();
      },
    };
    await withPages('/config', { agent, overrides }, async ({ page, backend }) => {
      await waitForText(page, '.loading', 'Loading...');
      assert.equal(await page.locator('.spinner-border').count(), 1);
      assert.equal(await page.locator('table.config').count(), 0);
      releaseSnapshot();

      await page.locator('table.config').waitFor();
      const rows = await page.$$eval('table.config tr[data-row]', (trs) =>
        trs.map((tr) => [...tr.querySelectorAll('th, td')].map((cell) => cell.textContent.replace(/\s+/g, ' ').trim())),
      );
      assert.deepEqual(rows, [
        ['Username', 'alice@example.com', 'Pro Plan'],
        ['Agent', 'Running', 'Relay Host'],
        ['Tunnels', 'Running', 'On Boot'],
        ['Tunnel Name', 'desk.kalvesta', '100.64.0.10'],
        ['Broker', 'hub.kalvesta', '3h ago'],
        ['Account Server', 'https://account.kalvesta.example/'],
        ['Local Endpoint', '192.0.2.10:51820'],
        ['Version', '1.2.2', '240813.0819'],
      ]);
      await waitForText(page, 'table.config tr.config-heading', 'Configuration');
      assert.deepEqual(backend.callsOf('GetPeerLastContact')[0].args, ['SERVERKEY=']);
      assert.equal(await page.locator('.on-boot').getAttribute('title'), 'Start automatically on boot');
      assert.equal(await page.locator('.on-boot input').isChecked(), false, 'the box takes AutoStart');
      assert.equal(await page.locator('tr[data-row=Tunnels] .switch').getAttribute('title'), 'Start/Stop Tunnel');
      assert.equal(await page.locator('tr[data-row=Tunnels] input[role=switch]').isChecked(), true);

      await backend.update((a) => {
        a.config.Plan = 'basic';
        a.config.Wireguard.RelayHost = false;
      });
      await waitForText(page, 'tr[data-row=Username] td:last-child', '');
      await waitForText(page, 'tr[data-row=Agent] td:last-child', '');
    });
  });

  test('the On Boot box sends its action once, and nothing more once the agent agrees', async () => {
    const agent = loggedInAgent();
    agent.onAction = (name, backend) => {
      if (name !== 'autostarton' && name !== 'autostartoff') return;
      agent.config.AutoStart = name === 'autostarton';
      backend.emit('dataUpdated', [null]).catch(() => {});
    };
    await withPages('/config', { agent }, async ({ page, backend }) => {
      const box = page.locator('.on-boot input');
      await box.waitFor();
      const actions = () => backend.callsOf('GoAction').map((call) => call.args[0]);

      await sleep(1200); // a tick with nothing to do
      assert.deepEqual(actions(), []);
      await box.check();
      await backend.waitForCall('GoAction', (args) => args[0] === 'autostarton', 2500);
      await sleep(2500);
      assert.deepEqual(actions(), ['autostarton']);

      await box.uncheck();
      await backend.waitForCall('GoAction', (args) => args[0] === 'autostartoff', 2500);
      await sleep(1500);
      assert.deepEqual(actions(), ['autostarton', 'autostartoff']);
    });
  });

  test('changes made elsewhere show on the page, and the page sends nothing for them', async () => {
    await withPages('/config', {}, async ({ page, backend }) => {
      const tunnelSwitch = page.locator('tr[data-row=Tunnels] input[role=switch]');
      const box = page.locator('.on-boot input');
      await tunnelSwitch.waitFor();
      assert.equal(await tunnelSwitch.isChecked(), true);
      assert.equal(await box.isChecked(), false);
      const shows = (tunnel, onBoot) =>
        waitUntil(async () => (await tunnelSwitch.isChecked()) === tunnel && (await box.isChecked()) === onBoot,
          `the switch ${tunnel ? 'on' : 'off'} and On Boot ${onBoot ? 'on' : 'off'}`);

      // `kalvesta tunnel stop` and `kalvesta autostart yes` in a terminal.
      await backend.update((a) => {
        a.appState.tunnel = 'Stopped';
        a.config.AutoStart = true;
      });
      await shows(false, true);
      await waitForText(page, 'tr[data-row=Tunnels] td', 'Stopped');
      // Starting again, then `kalvesta autostart no`.
      await backend.update((a) => (a.appState.tunnel = 'Starting'));
      await shows(true, true);
      await backend.update((a) => (a.config.AutoStart = false));
      await shows(true, false);
      await sleep(2500); // the page's clock ticks meanwhile
      assert.deepEqual(backend.callsOf('GoAction'), [], 'nothing sent back to the agent');
    });
  });

  test('a move of the switch is sent once; then the switch shows what the agent did', async () => {
    const agent = loggedInAgent();
    let agentObeys = true;
    agent.onAction = (name) => {
      if (agentObeys && name === 'tunnelstop') agent.appState.tunnel = 'Stopped';
      if (agentObeys && name === 'tunnelstart') agent.appState.tunnel = 'Running';
    };
    await withPages('/config', { agent }, async ({ page, backend }) => {
      const tunnelSwitch = page.locator('tr[data-row=Tunnels] input[role=switch]');
      await tunnelSwitch.waitFor();
      const actions = () => backend.callsOf('GoAction').map((call) => call.args[0]);

      await tunnelSwitch.uncheck();
      await waitForText(page, 'tr[data-row=Tunnels] td', 'Stopped');
      assert.equal(await tunnelSwitch.isChecked(), false);

      // An agent that does not start the tunnel: asked once, and the switch
      // goes back to what the agent says.
      agentObeys = false;
      await tunnelSwitch.check();
      await backend.waitForCall('GoAction', (args) => args[0] === 'tunnelstart');
      await waitUntil(async () => !(await tunnelSwitch.isChecked()), 'the switch back off');
      await sleep(2500);
      assert.deepEqual(actions(), ['tunnelstop', 'tunnelstart']);
      assert.equal(await page.locator('.change-error').count(), 0, 'an accepted call is no failure');
    });
  });

  test('a change the agent refuses flips back, says why once, and is not sent again', async () => {
    const cases = [
      { control: 'tr[data-row=Tunnels] input[role=switch]', action: 'tunnelstop', error: 'permission denied',
        message: NO_RIGHTS },
      { control: '.on-boot input', action: 'autostarton', error: 'permission denied', message: NO_RIGHTS },
      { control: 'tr[data-row=Tunnels] input[role=switch]', action: 'tunnelstop',
        error: 'wireguard: device busy', message: 'Could not stop the tunnel: wireguard: device busy' },
    ];
    for (const { control, action, error, message } of cases) {
      const overrides = {
        GoAction: () => {
          throw new Error(error);
        },
      };
      await withPages('/config', { overrides }, async ({ page, backend }) => {
        const input = page.locator(control);
        await input.waitFor();
        const before = await input.isChecked();
        await input.click();
        await waitForText(page, '.change-error', message);
        await waitUntil(async () => (await input.isChecked()) === before, `${action}: the control back`);
        await screenshot(page, `config-refused-${action}`);
        await sleep(2500);
        assert.deepEqual(backend.callsOf('GoAction').map((call) => call.args), [[action]], 'sent once');
        assert.equal(await page.locator('.change-error').count(), 1);
      });
    }
  });
});

describe('relay page', () => {
  function relayAgent() {
    const agent = loggedInAgent();
    agent.config.Wireguard.Peers = [
      peer({ Name: 'gw', PrivateDNS: 'gw.kalvesta', RelayHost: true }),
      peer({ Name: 'laptop', PrivateDNS: 'laptop.kalvesta' }),
      peer({ Name: 'lab', PrivateDNS: 'lab.kalvesta', RelayHost: true }),
    ];
    agent.config.Wireguard.Relays = [
      { Node: 'lab.kalvesta', Dest: 'wiki.example', Subnet: '', Active: false },
      { Node: 'lab.kalvesta', Dest: '', Subnet: '', Active: true },
      { Node: 'lab.kalvesta', Dest: '10.20.0.0/24', Subnet: '10.20.0.0/24', Active: true },
      { Node: 'lab.kalvesta', Dest: 'wiki.example', Subnet: '', Active: true },
    ];
    return agent;
  }

  const form = (page) =>
    page.evaluate(() => ({
      options: [...document.querySelectorAll('#relay-host option')].map((o) => [o.value, o.textContent]),
      host: document.querySelector('#relay-host').value,
      destinations: document.querySelector('#destinations').value,
      on: document.querySelector('.relay-form input[role=switch]').checked,
    }));

  test('the form takes the configuration, and the switch calls RelayHostEnable', async () => {
    await withPages('/relay', { agent: relayAgent() }, async ({ page, backend }) => {
      await waitForText(page, '.relay-form h2', 'Relay Configuration');
      await backend.waitForCall('RelayHostEnable');
      assert.deepEqual(await form(page), {
        options: [['none', 'Disabled '], ['gw.kalvesta', 'gw.kalvesta'], ['lab.kalvesta', 'lab.kalvesta']],
        host: 'lab.kalvesta',
        destinations: 'wiki.example, 10.20.0.0/24',
        on: false,
      });
      assert.match(await page.locator('.relay-form p').textContent(),
        /^Relay network traffic for these destinations through a remote relay host$/);
      assert.match(await page.locator('#destinations').getAttribute('placeholder'),
        /^[a-z0-9-]+\.[a-z]+, [a-z0-9-]+\.[a-z]+, \d+\.\d+\.\d+\.\d+\/\d+$/);
      assert.equal(await page.locator('.relay-form .switch').getAttribute('title'), 'Enable/Disable Relay');
      assert.deepEqual(backend.callsOf('RelayHostEnable').map((c) => c.args), [[false, '']]);

      await page.locator('.relay-form input[role=switch]').check();
      await backend.waitForCall('RelayHostEnable', (args) => args[0] === true);
      assert.deepEqual(backend.callsOf('RelayHostEnable').map((c) => c.args), [[false, ''], [true, '']]);
    });
  });

  test('a configuration that comes late, without relays: Disabled, no destinations, switch off', async () => {
    const overrides = {
      GetAgentState: async (backend) => {
        await sleep(400);
        return backend.snapshot();
      },
    };
    await withPages('/relay', { overrides }, async ({ page, backend }) => {
      await backend.waitForCall('RelayHostEnable');
      assert.deepEqual(await form(page), { options: [['none', 'Disabled ']], host: 'none', destinations: '', on: false });
      assert.deepEqual(backend.callsOf('RelayHostEnable').map((c) => c.args), [[false, '']]);
    });
  });

  test('space and Enter insert ", "; Update sends the cleaned list and opens the status page', async () => {
    await withPages('/relay', { agent: relayAgent() }, async ({ page, backend }) => {
      const area = page.locator('#destinations');
      await backend.waitForCall('RelayHostEnable');
      await area.fill('');
      const emptyHeight = await area.evaluate((el) => el.offsetHeight);
      await area.type('a.example');
      await area.press('Space');
      await area.type('b.example');
      await area.press('Enter');
      await area.type('10.0.0.0/8');
      assert.equal(await area.inputValue(), 'a.example, b.example, 10.0.0.0/8');
      // Between two names already typed.
      await area.fill('c.exampled.example');
      await area.press('End');
      for (let i = 0; i < 'd.example'.length; i++) await area.press('ArrowLeft');
      await area.press('Space');
      assert.equal(await area.inputValue(), 'c.example, d.example');

      await area.fill(Array.from({ length: 30 }, (_, i) => `host${i}.example`).join(', '));
      assert.ok((await area.evaluate((el) => el.offsetHeight)) > emptyHeight, 'the text area grows');

      await area.fill(' x.example ,y.example,, x.example , 10.1.0.0/16 ,');
      await page.selectOption('#relay-host', 'gw.kalvesta');
      await page.getByRole('button', { name: 'Update' }).click();
      await waitForHash(page, '#/status');
      assert.deepEqual(backend.callsOf('UpdateRelays').map((c) => c.args), [
        [{ relayHost: 'gw.kalvesta', relayDestNames: 'x.example,y.example,10.1.0.0/16' }],
      ]);
    });
  });

  test('Update with the host Disabled and destinations typed says why nothing was saved', async () => {
    const why = 'Nothing was saved: destinations need a relay host.';
    const overrides = {
      UpdateRelays: (_backend, form) => {
        if (form.relayHost === 'none' && form.relayDestNames !== '') throw new Error(why);
        return null;
      },
    };
    await withPages('/relay', { agent: relayAgent(), overrides }, async ({ page, backend }) => {
      await backend.waitForCall('RelayHostEnable');
      await page.selectOption('#relay-host', 'none');
      await page.locator('#destinations').fill('wiki.example');
      await page.getByRole('button', { name: 'Update' }).click();
      await waitForText(page, '.relay-form .change-error', why);
      await screenshot(page, 'relay-nothing-saved');
      await sleep(500);
      assert.equal(await hashOf(page), '#/relay', 'the form stays');
      assert.equal(await page.locator('#destinations').inputValue(), 'wiki.example', 'with what was typed');

      // Cleared, "Disabled" removes every relay and goes on to the status page.
      await page.locator('#destinations').fill('');
      await page.getByRole('button', { name: 'Update' }).click();
      await waitForHash(page, '#/status');
      assert.deepEqual(backend.callsOf('UpdateRelays').map((c) => c.args[0]), [
        { relayHost: 'none', relayDestNames: 'wiki.example' },
        { relayHost: 'none', relayDestNames: '' },
      ]);
    });
  });
});

describe('log page', () => {
  test('shows the log file, loads the log scrolled to the end, and logupdate replaces the text', async () => {
    const agent = busyAgent();
    await withPages('/logs', { agent }, async ({ page, backend }) => {
      await waitForText(page, '.log-source', '/var/log/kalvesta/kalvesta.log');
      const area = page.locator('textarea.log-text');
      await waitUntil(async () => (await area.inputValue()) === agent.logLines.join('\n'), 'the log text');
      await waitUntil(
        () => area.evaluate((el) => el.scrollHeight > el.clientHeight && el.scrollTop + el.clientHeight >= el.scrollHeight - 2),
        'the log scrolled to its end',
      );
      await backend.emit('logupdate', [['first new line', 'second new line']]);
      await waitUntil(async () => (await area.inputValue()) === 'first new line\nsecond new line', 'the updated log');
      assert.equal(backend.callsOf('LoadLog').length, 1, 'the update came with the event, not a new load');
    });
  });

  test('the log fills the window to its bottom edge, its last line in sight, whatever the window and text', async () => {
    const longSource = '/var/log/kalvesta/' + 'a-long-folder-name/'.repeat(12) + 'kalvesta.log';
    const cases = [
      { what: 'the program\'s window', height: 600 },
      { what: 'a file name over three lines', height: 600, source: longSource },
      { what: 'larger text', height: 600, textZoom: 1.3 },
      { what: 'a short window', height: 320 },
      { what: 'a tall window', height: 1000 },
    ];
    for (const { what, height, source, textZoom } of cases) {
      const agent = busyAgent();
      if (source) agent.logSource = source;
      await withPages('/logs', { agent, viewport: { width: 600, height } }, async ({ page, go }) => {
        if (textZoom) {
          await page.addStyleTag({
            content: `body { font-size: ${14 * textZoom}px } .titlebar-title { font-size: ${18 * textZoom}px }`,
          });
          await go('/status'); // the log page opens again with the larger text
          await go('/logs');
        }
        const area = page.locator('textarea.log-text');
        await waitUntil(async () => (await area.inputValue()) === agent.logLines.join('\n'), `${what}: the log text`);
        await sleep(300);
        const box = await area.evaluate((el) => {
          const rect = el.getBoundingClientRect();
          return {
            bottom: rect.bottom, height: rect.height, window: window.innerHeight,
            page: document.documentElement.scrollHeight,
            atEnd: el.scrollTop + el.clientHeight >= el.scrollHeight - 2,
          };
        });
        await screenshot(page, `logs-${height}${source ? '-long-source' : ''}${textZoom ? '-large-text' : ''}`);
        assert.ok(box.bottom <= box.window, `${what}: the log ends at ${box.bottom}, below the window's ${box.window}`);
        assert.ok(box.page <= box.window, `${what}: the page is ${box.page} tall in a window of ${box.window}`);
        assert.ok(box.height >= Math.min(100, height / 4), `${what}: the log has room (${box.height})`);
        assert.ok(box.atEnd, `${what}: scrolled to the last line`);
      });
    }
  });

  test('a log the user may not read shows the backend\'s notice instead of text', async () => {
    const agent = loggedInAgent();
    const notice = 'cannot read /var/log/kalvesta/kalvesta.log: permission denied; join the group kalvesta ' +
      '(sudo usermod -aG kalvesta $USER) and log in again';
    agent.logLines = [notice];
    await withPages('/logs', { agent }, async ({ page, backend }) => {
      await waitForText(page, '.log-notice', notice);
      assert.equal(await page.locator('textarea.log-text').count(), 0);
      await screenshot(page, 'logs-cannot-read');
      // A line that only mentions it, or more lines, are log text.
      await backend.emit('logupdate', [['2024-08-13 INFO cannot read /etc/x']]);
      await waitUntil(
        async () => (await page.locator('textarea.log-text').inputValue().catch(() => '')) === '2024-08-13 INFO cannot read /etc/x',
        'the log text again',
      );
      assert.equal(await page.locator('.log-notice').count(), 0);
    });
  });
});

describe('menu', () => {
  const entries = ['Status', 'Config', 'Relays', 'Logs', 'Account', 'Logout', 'Shutdown', 'Help'];
  const openMenu = (page) => page.click('button.gear');
  const menuEntry = (page, label) => page.getByRole('menuitem', { name: label, exact: true });

  test('the gear opens the menu in order, a click outside closes it, the entries go to their pages', async () => {
    await withPages('/status', { agent: busyAgent() }, async ({ page, go }) => {
      await titleIs(page, 'Kalvesta Network Status');
      await openMenu(page);
      const labels = await page.$$eval('.menu [role=menuitem]', (items) => items.map((i) => i.textContent.trim()));
      assert.deepEqual(labels, entries);
      await screenshot(page, 'menu');
      await page.mouse.click(300, 600);
      assert.equal(await page.locator('.menu').count(), 0, 'closed by a click outside');
      await openMenu(page);
      await openMenu(page);
      assert.equal(await page.locator('.menu').count(), 0, 'closed by the gear');

      const routes = [['Config', '#/config'], ['Relays', '#/relay'], ['Logs', '#/logs'], ['Status', '#/status']];
      for (const [label, hash] of routes) {
        await openMenu(page);
        await menuEntry(page, label).click();
        await waitForHash(page, hash);
        assert.equal(await page.locator('.menu').count(), 0);
      }
      await go('/logs');
      await page.click('.titlebar-icon');
      await waitForHash(page, '#/status');
      const icon = page.locator('.titlebar-icon img');
      assert.deepEqual([await icon.getAttribute('width'), await icon.getAttribute('height')], ['48', '48']);
      assert.ok(await icon.evaluate((img) => img.complete && img.naturalWidth > 0), 'the icon loads');
    });
  });

  test('the gear\'s tooltip shows under it, inside the window', async () => {
    await withPages('/status', {}, async ({ page }) => {
      await titleIs(page, 'Kalvesta Network Status');
      assert.equal(await page.locator('button.gear').getAttribute('title'), null, 'no tooltip placed by the toolkit');
      const tip = page.locator('.gear-tip[role=tooltip]');
      const shown = () =>
        tip.evaluate((el) => getComputedStyle(el).visibility === 'visible' && getComputedStyle(el).opacity === '1');
      assert.equal(await shown(), false, 'hidden until the pointer rests on the gear');
      await page.hover('button.gear');
      await waitUntil(shown, 'the tooltip');
      assert.equal((await tip.textContent()).trim(), 'Menu');
      const box = await tip.evaluate((el) => {
        const rect = el.getBoundingClientRect();
        return { left: rect.left, right: rect.right, width: window.innerWidth };
      });
      assert.ok(box.left >= 0 && box.right <= box.width, `the tooltip spans ${box.left} to ${box.right} of ${box.width}`);
      await screenshot(page, 'gear-tooltip');
      await openMenu(page);
      assert.equal(await tip.isVisible(), false, 'not over the open menu');
    });
  });

  test('Account and Help open the browser, Shutdown quits, Logout logs out', async () => {
    const agent = loggedInAgent();
    agent.onAction = (name) => {
      if (name === 'logout') agent.config.Authenticated = false;
    };
    await withPages('/status', { agent }, async ({ page, backend }) => {
      await titleIs(page, 'Kalvesta Network Status');
      await openMenu(page);
      await menuEntry(page, 'Account').click();
      await backend.waitForCall('Shell.OpenURL', (args) => args[0] === 'https://account.kalvesta.example/');
      await openMenu(page);
      await menuEntry(page, 'Help').click();
      await backend.waitForCall('Shell.OpenURL', (args) => args[0] === settings.helpURL);
      await openMenu(page);
      await menuEntry(page, 'Shutdown').click();
      await backend.waitForCall('Shell.Quit');

      await openMenu(page);
      await menuEntry(page, 'Logout').click();
      await backend.waitForCall('GoAction', (args) => args[0] === 'logout');
      await waitForHash(page, '#/login');
      await titleIs(page, 'Kalvesta Login');
      await sleep(500);
      assert.equal(await hashOf(page), '#/login', 'stays on the login page');
      assert.deepEqual(backend.callsOf('GoAction').map((c) => c.args), [['logout']]);
    });
  });
});
