// What the desktop page tests share: the built pages served on loopback,
// Debian's Chromium, and a scripted backend that speaks the pages' protocol.
import { createReadStream, mkdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, normalize, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const frontendDir = fileURLToPath(new URL('../../../frontend/', import.meta.url));
const { chromium } = createRequire(join(frontendDir, 'package.json'))('playwright-core');

export const buildDir = process.env.KALVESTA_FRONTEND_BUILD_DIR || join(frontendDir, 'build');
const screenshotDir = process.env.KALVESTA_SCREENSHOT_DIR || '';

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
};

/** Serves the built pages on 127.0.0.1 at a free port, as the desktop program serves its resources. */
export async function servePages() {
  const root = normalize(buildDir + sep);
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root) || !isFile(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(response);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function isFile(path) {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

/**
 * Debian's Chromium with the flags every browser test uses, and any the
 * caller adds; Playwright gives it a fresh profile.
 */
export function launchBrowser(extraArgs = []) {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...CHROMIUM_FLAGS, ...extraArgs] });
}

/** Saves a picture of the page when the run asked for them. */
export async function screenshot(page, name) {
  if (!screenshotDir) return;
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true });
}

/** Polls `check` until it returns a truthy value; fails with `what` after `timeoutMs`. */
export async function waitUntil(check, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const UNSET_TIME = '0001-01-01T00:00:00Z';

/** An RFC 3339 time `seconds` before now. */
export function secondsAgo(seconds) {
  return new Date(Date.now() - seconds * 1000).toISOString();
}

/** A peer record with every key the agent sends; `fields` override. */
export function peer(fields) {
  return {
    Name: '', Description: '', NodeID: '', GUID: '', PrivateDNS: '', Macaddress: '', MACs: null,
    PublicKey: '', SecureIP: '', LocalIP: '', LocalEndpoint: '', PublicEndpoint: '', Endpoint: '',
    AllowedIPs: '', ACL: null, RelayHost: false, PersistentKeepalive: 25,
    LastHandshake: UNSET_TIME, LastHandshakeHub: UNSET_TIME, LastConnecting: UNSET_TIME,
    IsAlive: false, IsAliveHub: false, IsLocal: false, IsContact: false, LastContact: UNSET_TIME,
    ...fields,
  };
}

/**
 * The agent as the scripted backend shows it: a logged-in node with a running
 * tunnel, one server and no peers. Tests change the members they need.
 */
export function loggedInAgent() {
  const server = peer({
    Name: 'hub', PrivateDNS: 'hub.kalvesta', PublicKey: 'SERVERKEY=', SecureIP: '100.64.0.1',
    LastContact: UNSET_TIME,
  });
  return {
    appState: { internet: 'Online', service: 'Running', agent: 'Running', tunnel: 'Running', sync: 'Running' },
    peers: null,
    servers: [server],
    config: {
      Username: 'alice@example.com', AuthToken: '', Authenticated: true, AccountID: 'acc-1', Plan: 'professional',
      GUID: 'guid-1', NodeName: 'desk', NodeID: 'node-1', ConfigServer: 'https://account.kalvesta.example/',
      AutoStart: false, SyncInterval: 60, LogLevel: 'info', Version: '1.2.2', Build: '240813.0819',
      Updated: '2024-08-13T08:19:00Z',
      Wireguard: {
        Name: 'kwg0', Interface: 'kwg0', SecureIP: '100.64.0.10', LocalIP: '192.0.2.10',
        LocalEndpoint: '192.0.2.10:51820', ListenPort: 51820, Macaddress: '', MACs: null, PrivateKey: '',
        PublicKey: 'MYKEY=', DNS: '', PrivateDNS: 'desk.kalvesta', PublicDNS: '', AllowedIPs: '',
        Network: '100.64.0.0/10', RelayHost: false, Relays: null, RemoteGateway: '', PublicIP: '',
        Servers: [server], Peers: null,
      },
    },
    brokerContact: UNSET_TIME,
    logSource: '/var/log/kalvesta/kalvesta.log',
    logLines: [],
    login: () => ({ Authenticated: false, Error: 'login failed' }),
    onAction: () => {},
  };
}

export function loggedOutAgent() {
  const agent = loggedInAgent();
  agent.config.Authenticated = false;
  agent.config.Username = '';
  agent.peers = null;
  agent.servers = null;
  return agent;
}

/**
 * The desktop program's side of the bridge, scripted. The page's
 * window.webkit.messageHandlers.kalvesta.postMessage hands the text to this
 * object, which records the call and answers the way the desktop program
 * does: by evaluating window.__kalvestaBridge.resolve(id, ok, value).
 */
export class ScriptedBackend {
  constructor(page, agent, overrides = {}) {
    this.page = page;
    this.agent = agent;
    this.overrides = overrides;
    this.calls = [];
    this.protocolErrors = [];
  }

  async install() {
    await this.page.exposeBinding('__scriptedBackendReceive', (_source, text) => this.receive(text));
    await this.page.addInitScript(() => {
      window.webkit = {
        messageHandlers: { kalvesta: { postMessage: (text) => window.__scriptedBackendReceive(text) } },
      };
    });
  }

  async receive(text) {
    const request = this.parse(text);
    if (!request) return;
    this.calls.push({ method: request.method, args: request.args });
    let ok = true;
    let value;
    try {
      value = await this.answer(request.method, request.args);
    } catch (error) {
      ok = false;
      value = error.message;
    }
    await this.page
      .evaluate(([id, ok, value]) => window.__kalvestaBridge.resolve(id, ok, value), [request.id, ok, value ?? null])
      .catch(() => {}); // the page went away meanwhile
  }

  // The message must be exactly the JSON text the desktop program reads.
  parse(text) {
    let request;
    try {
      if (typeof text !== 'string') throw new Error(`not a text but ${typeof text}`);
      request = JSON.parse(text);
      if (!Number.isInteger(request.id)) throw new Error('the id is not an integer');
      if (typeof request.method !== 'string') throw new Error('the method is not a text');
      if (!Array.isArray(request.args)) throw new Error('the args are not an array');
    } catch (error) {
      this.protocolErrors.push(`${error.message}: ${JSON.stringify(text)}`);
      return null;
    }
    return request;
  }

  answer(method, args) {
    if (this.overrides[method]) return this.overrides[method](this, ...args);
    const agent = this.agent;
    switch (method) {
      case 'Config':
        return JSON.stringify(agent.config);
      case 'GetAgentState':
        return this.snapshot();
      case 'GetPeerLastContact':
        return agent.brokerContact;
      case 'GoLogin':
        return agent.login(args[0]);
      case 'GoAction':
        agent.onAction(args[0], this);
        return args[0];
      case 'LogSource':
        return agent.logSource;
      case 'LoadLog':
        return agent.logLines;
      case 'UpdateRelays':
      case 'RelayHostEnable':
      case 'PullAgentState': // the scripted snapshot is always the latest
      case 'Shell.OpenURL':
      case 'Shell.Quit':
        return null;
      default:
        throw new Error(`unknown method ${method}`);
    }
  }

  snapshot() {
    const { appState, peers, servers, config } = this.agent;
    return {
      Authenticated: config.Authenticated, AuthToken: '', AppState: appState, Peers: peers, WgPeers: {},
      Servers: servers, Config: config, Test: false,
    };
  }

  /** Pushes an event to the page as the desktop program does. */
  emit(eventName, args) {
    return this.page.evaluate(([name, values]) => window.__kalvestaBridge.emit(name, values), [eventName, args]);
  }

  /** Changes the agent and tells the page, as the backend does when the agent's state moved. */
  async update(change) {
    change(this.agent);
    await this.emit('dataUpdated', [null]);
  }

  callsOf(method) {
    return this.calls.filter((call) => call.method === method);
  }

  waitForCall(method, matches = () => true, timeoutMs = 5000) {
    return waitUntil(() => this.callsOf(method).find((call) => matches(call.args)), `a ${method} call`, timeoutMs);
  }
}
