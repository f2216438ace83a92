// The network settings and node settings pages in Chromium, against the
// real site of site.test.mjs (a temporary store holding 192.168.77.0/24,
// temporary settings and hosts files, a host whose address is static): each
// page renders, its scripts work and one post of each lands where it should.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { loggedInCookie, screenshot, siteAndBrowser, target, withSitePage } from './harness.mjs';

const env = siteAndBrowser();
const cookie = () => loggedInCookie(env);

describe('network settings page', () => {
  test('adds a network in CIDR form only, and deletes it after the confirmation', async () => {
    await withSitePage(env, { cookie: cookie() }, async ({ page, go }) => {
      await go('/network/config');
      await page.getByRole('heading', { name: 'Manage Networks' }).waitFor();
      await page.getByRole('button', { name: '192.168.77.0/24' }).waitFor();
      await screenshot(page, 'network-config');

      // The browser refuses other text with the page's own message.
      await page.fill('input[name=network-add]', '10.9.8.7');
      await page.click('button[value=network-add]');
      assert.equal(target(page), '/network/config');
      assert.equal(await page.$eval('input[name=network-add]', (field) => field.validationMessage),
        'Please use IPv4 CIDR notation e.g. 192.168.2.0/24');

      await page.fill('input[name=network-add]', '10.9.8.7/16');
      await Promise.all([page.waitForNavigation(), page.click('button[value=network-add]')]);
      assert.equal(target(page), '/network/config');
      const added = page.getByRole('button', { name: '10.9.0.0/16' });
      await added.waitFor();

      await added.click();
      const dialog = page.locator('#confirm-delete');
      await dialog.getByText('Are you sure you want to delete 10.9.0.0/16').waitFor();
      await Promise.all([page.waitForNavigation(), dialog.getByRole('button', { name: 'Delete' }).click()]);
      assert.equal(await page.getByRole('button', { name: '10.9.0.0/16' }).count(), 0);
      await page.getByRole('button', { name: '192.168.77.0/24' }).waitFor();

      // Close goes back to the network page.
      await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Close' }).click()]);
      assert.equal(target(page), '/network');
    });
  });

  test('refuses a network wider than the scanner takes, with the reason under the field', async () => {
    await withSitePage(env, { cookie: cookie() }, async ({ page, go }) => {
      await go('/network/config');
      await page.fill('input[name=network-add]', '10.0.0.0/8');
      await Promise.all([page.waitForNavigation(), page.click('button[value=network-add]')]);
      const reason = page.locator('#network-add-error');
      await reason.waitFor();
      assert.match(await reason.textContent(),
        /^network 10\.0\.0\.0\/8 refused: the scanner takes networks of \/16 or narrower/);
      await screenshot(page, 'network-config-too-wide');
      await go('/network/config');
      assert.equal(await page.getByRole('button', { name: '10.0.0.0/8' }).count(), 0, 'the network was stored');
    });
  });

  test('the Hourly/On-Demand switch shows the saved schedule and saves a change at once', async () => {
    await withSitePage(env, { cookie: cookie() }, async ({ page, go }) => {
      await go('/network/config');
      const hourly = page.locator('#scan');
      // The site's settings are the defaults: automatic scans.
      assert.equal(await hourly.isChecked(), true, 'automatic scans do not show as Hourly');
      for (const want of [false, true]) {
        await Promise.all([page.waitForNavigation(), hourly.locator('..').click()]);
        assert.equal(target(page), '/network/config');
        await go('/network/config');
        assert.equal(await hourly.isChecked(), want);
      }
    });
  });
});

describe('node settings page', () => {
  test('static addressing shows its fields, refuses a bad address and saves good ones', async () => {
    await withSitePage(env, { cookie: cookie() }, async ({ page, go }) => {
      await go('/config');
      await page.getByRole('heading', { name: 'Config', exact: true }).waitFor();
      // What the host really uses, whatever the form's choice.
      assert.equal(await page.locator('#address-from').textContent(), 'Static: set on this host');
      const address = page.locator('input[name=localipn]');
      assert.equal(await address.isVisible(), false, 'DHCP hides the static fields');

      await page.locator('#isstatic').locator('..').click();
      await address.waitFor();
      await address.fill('192.168.77.300/24');
      await page.fill('input[name=gateway]', '192.168.77.1');
      await page.fill('input[name=dns]', '192.168.77.1');
      await Promise.all([page.waitForNavigation(), page.click('button[value=save]')]);
      assert.equal(target(page), '/config');
      const message = page.locator('#localipn + .invalid-feedback');
      await message.waitFor();
      assert.equal(await message.textContent(), 'That Static IP/Prefix is not valid');
      await screenshot(page, 'config-refused');

      await address.fill('192.168.77.50/24');
      await Promise.all([page.waitForNavigation(), page.click('button[value=save]')]);
      assert.equal(target(page), '/status');

      await go('/config');
      assert.equal(await page.locator('#isstatic').isChecked(), true);
      assert.equal(await address.inputValue(), '192.168.77.50/24');
      assert.equal(await page.locator('.is-invalid').count(), 0);
    });
  });
});
