// The edge site of a real agent in a test node, in Chromium inside the test's
// LAN namespace. Driven by tests/netns/edge_program_test.cpp in two phases:
//   login: the login redirect, a wrong password, and the login that the
//          agent checks with the central server;
//   moved: after Daemon.SetHTTPPort, the site on its new port and none on
//          the old one.
import { check, env, runInBrowser, shot, submitLogin } from './agent_harness.mjs';

const phase = env('KALVESTA_PHASE');
const site = env('KALVESTA_SITE');         // http://address:port of the site
const oldSite = process.env.KALVESTA_OLD_SITE || '';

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

const phases = { login: loginPhase, moved: movedPhase };
const origins = [new URL(site).origin, ...(oldSite ? [new URL(oldSite).origin] : [])];
await runInBrowser(origins, async (page) => {
  if (!phases[phase]) throw new Error(`unknown phase ${phase}`);
  await phases[phase](page);
});
