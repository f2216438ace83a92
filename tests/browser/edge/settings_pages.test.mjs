// The network settings and node settings pages in Chromium, against the
// real site of site.test.mjs (a temporary store holding 192.168.77.0/24,
// temporary settings and hosts files): each page renders, its scripts work
// and one post of each lands where it should.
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

      // The scan switch posts the form when changed; Close goes back to the network page.
      await Promise.all([page.waitForNavigation(), page.locator('#scan').locator('..').click()]);
      assert.equal(target(page), '/network/config');
      await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Close' }).click()]);
      assert.equal(target(page), '/network');
    });
  });
});

describe('node settings page', () => {
  test('static addressing shows its fields, refuses a bad address and saves good ones', async () => {
    await withSitePage(env, { cookie: cookie() }, async ({ page, go }) => {
      await go('/config');
      await page.getByRole('heading', { name: 'Config', exact: true }).waitFor();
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
