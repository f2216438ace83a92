// An administrator forwards a LAN device's services into the mesh through
// the edge site of a real agent, in Chromium inside the test's LAN
// namespace. Driven by tests/netns/edge_program_test.cpp in two phases, the
// test checking the mesh side between them:
//   enable:  log in, add the device's network, scan it, open the device the
//            scan found, be refused the site's own port as a source port,
//            and enable its two ports, one by an nftables forward and one by
//            a relay;
//   disable: log in again and switch both off.
import { check, env, runInBrowser, shot, submitLogin } from './agent_harness.mjs';

const phase = env('KALVESTA_PHASE');
const site = env('KALVESTA_SITE');
const network = env('KALVESTA_NETWORK');     // CIDR holding the device
const device = env('KALVESTA_DEVICE');       // the device's address
const meshIP = env('KALVESTA_MESH_IP');      // the edge node's mesh address
// "port:method:source port" for each forward the administrator sets up.
const forwards = env('KALVESTA_FORWARDS').split(',').map((entry) => {
  const [port, method, source] = entry.split(':');
  return { port, method, source };
});

async function logIn(page) {
  await page.goto(`${site}/login`);
  await submitLogin(page, 'Ann', env('KALVESTA_PASSWORD'));
  check(new URL(page.url()).pathname !== '/login', `the login ended on ${page.url()}`);
}

const submit = (page, selector) => Promise.all([page.waitForNavigation(), page.click(selector)]);

// The network page after one scan: reloaded until the device is listed.
async function scanForDevice(page) {
  await page.goto(`${site}/network/config`);
  await page.fill('#network-add', network);
  await submit(page, 'button[name=action][value=network-add]');
  await page.goto(`${site}/network`);
  await submit(page, 'button[name=action][value=scan-once]');
  const link = page.locator(`a[href="/forward/${device}"]`).first();
  // Looked at four times a second, for a minute at the most.
  for (let looks = 0; looks < 240 && (await link.count()) === 0; ++looks) {
    await page.waitForTimeout(250);
    await page.reload();
  }
  check((await link.count()) > 0, `the scan did not list ${device} on the network page`);
  await shot(page, 'agent-forwarding-network');
  return link;
}

const portRow = (page, port) =>
  page.locator('#ports tbody tr', { has: page.locator('span.badge', { hasText: new RegExp(`^${port}$`) }) });

// The device page until the scan has stored the device's open ports.
async function openDevice(page, link) {
  await Promise.all([page.waitForNavigation(), link.click()]);
  for (let looks = 0; looks < 240; ++looks) {
    const found = await Promise.all(forwards.map(({ port }) => portRow(page, port).count()));
    if (found.every((count) => count === 1)) return;
    await page.waitForTimeout(250);
    await page.reload();
  }
  check(false, `the device page never listed the ports ${forwards.map((f) => f.port).join(', ')}`);
}

// A source port the node itself listens on (the site's) is refused under
// its field, and nothing is stored.
async function refuseTheSitesPort(page) {
  const row = portRow(page, forwards[0].port);
  await row.locator('input[name=srcport]').fill('88');
  await row.locator('input[name=enable]').check();
  await submit(page, 'button[name=action][value=update]');
  const message = await row.locator('.invalid-feedback').textContent();
  check(message.includes('Port 88 is used by this node itself.'), `the refused port says: ${message}`);
  check((await page.textContent('#forward-errors')).includes('Nothing was saved'), 'no summary of the refusal');
  check((await page.textContent('#active-forwards')).includes('No forwards enabled'), 'the refused forward was saved');
  await shot(page, 'agent-forwarding-refused-port');
}

async function enablePhase(page) {
  await logIn(page);
  await openDevice(page, await scanForDevice(page));
  await refuseTheSitesPort(page);
  for (const { port, method, source } of forwards) {
    const row = portRow(page, port);
    await row.locator('input[name=fwdname]').fill(`web-${method}`);
    await row.locator('input[name=srcport]').fill(source);
    await row.locator('select[name=protocol]').selectOption('tcp');
    await row.locator('select[name=method]').selectOption(method);
    await row.locator('select[name=openas]').selectOption('http');
    await row.locator('input[name=enable]').check();
  }
  await submit(page, 'button[name=action][value=update]');
  check(new URL(page.url()).pathname === `/forward/${device}`, `Apply ended on ${page.url()}`);
  const active = await page.textContent('#active-forwards');
  for (const { port, source } of forwards) {
    check(active.includes(`${meshIP}:${source}`) && active.includes(`${device}:${port}`),
      `the active forwards do not show ${meshIP}:${source} to ${device}:${port}: ${active}`);
  }
  await shot(page, 'agent-forwarding-enabled');
}

async function disablePhase(page) {
  await logIn(page);
  await page.goto(`${site}/forward/${device}`);
  for (const { port } of forwards) await portRow(page, port).locator('input[name=enable]').uncheck();
  await submit(page, 'button[name=action][value=update]');
  const active = await page.textContent('#active-forwards');
  check(active.includes('No forwards enabled for this device.'), `forwards are still shown as active: ${active}`);
  await shot(page, 'agent-forwarding-disabled');
}

const phases = { enable: enablePhase, disable: disablePhase };
await runInBrowser([new URL(site).origin], async (page) => {
  if (!phases[phase]) throw new Error(`unknown phase ${phase}`);
  await phases[phase](page);
});
