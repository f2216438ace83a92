// The edge site's own scripts (copy buttons, clickable rows, the clear
// button, password toggles) in Chromium, loaded from the real site by small
// pages served at the site's origin in the site's place.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { fixturePage, siteAndBrowser, target, waitUntil, withSitePage } from './harness.mjs';

const env = siteAndBrowser();

const classesOf = (page, selector) => page.$eval(selector, (element) => [...element.classList]);

describe('copy buttons', () => {
  const copyPage = fixturePage(`
    <button class="copy-btn btn" id="copy" data-copy="ssh%20admin@192.168.1.20%20-p%202222">
      <i class="bi bi-clipboard"></i></button>`);

  test('copy the data-copy text with blanks restored and show a check mark for two seconds', async () => {
    const options = { fixtures: { '/copy.html': copyPage }, permissions: ['clipboard-read', 'clipboard-write'] };
    await withSitePage(env, options, async ({ page, go }) => {
      await go('/copy.html');
      const clicked = Date.now(); // before the click: the two seconds cannot have started earlier
      await page.click('#copy');
      await waitUntil(async () => (await classesOf(page, '#copy')).includes('copied'), 'the copied state');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ssh admin@192.168.1.20 -p 2222');
      const icon = await classesOf(page, '#copy i');
      assert.ok(icon.includes('bi-check2') && !icon.includes('bi-clipboard'), `icon while copied: ${icon}`);

      await waitUntil(async () => !(await classesOf(page, '#copy')).includes('copied'), 'the end of the copied state', 6000);
      const shown = Date.now() - clicked;
      assert.ok(shown >= 2000, `copied state lasted only ${shown} ms`);
      const iconAfter = await classesOf(page, '#copy i');
      assert.ok(iconAfter.includes('bi-clipboard') && !iconAfter.includes('bi-check2'), `icon after: ${iconAfter}`);
    });
  });

  test('copy through a selection where the clipboard API is missing (plain HTTP on the LAN)', async () => {
    const options = { fixtures: { '/copy.html': copyPage }, permissions: ['clipboard-read', 'clipboard-write'] };
    await withSitePage(env, options, async ({ page, go }) => {
      // Keep the real clipboard for the test to read back, hide it from the page.
      await page.addInitScript(() => {
        window.realClipboard = navigator.clipboard;
        Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
      });
      await go('/copy.html');
      assert.equal(await page.evaluate(() => navigator.clipboard), undefined);
      await page.click('#copy');
      await waitUntil(async () => (await classesOf(page, '#copy')).includes('copied'), 'the copied state');
      assert.equal(await page.evaluate(() => window.realClipboard.readText()), 'ssh admin@192.168.1.20 -p 2222');
      assert.equal(await page.locator('textarea').count(), 0, 'the helper field is removed');
    });
  });
});

describe('clickable rows', () => {
  const fixtures = {
    '/rows.html': fixturePage(`
      <table class="table"><tbody>
        <tr class="clickable" id="device" data-href="/device.html?ip=192.168.1.20">
          <td id="device-name">camera</td>
          <td><button class="copy-btn" id="inner-copy" data-copy="x"><i class="bi bi-clipboard"></i></button></td>
          <td><a id="inner-link" href="/other.html">other</a></td>
        </tr>
        <tr class="clickable" id="script-row" data-href="javascript:window.ran=1"><td id="script-cell">x</td></tr>
        <tr data-href="/device.html?ip=192.168.1.21"><td id="not-clickable">no class</td></tr>
      </tbody></table>`),
    '/device.html': fixturePage('<p id="device-page">device</p>'),
    '/other.html': fixturePage('<p id="other-page">other</p>'),
  };

  test('a click on the row goes to its data-href; controls inside keep their own meaning', async () => {
    await withSitePage(env, { fixtures }, async ({ page, go }) => {
      await go('/rows.html');
      await Promise.all([page.waitForURL('**/device.html?ip=192.168.1.20'), page.click('#device-name')]);

      await go('/rows.html');
      await page.click('#inner-copy');
      await page.waitForTimeout(300);
      assert.equal(target(page), '/rows.html', 'the copy button inside the row navigated');
      await Promise.all([page.waitForURL('**/other.html'), page.click('#inner-link')]);
    });
  });

  test('neither a javascript: address nor an element without the class navigates', async () => {
    await withSitePage(env, { fixtures }, async ({ page, go }) => {
      await go('/rows.html');
      await page.click('#script-cell');
      await page.click('#not-clickable');
      await page.waitForTimeout(300);
      assert.equal(target(page), '/rows.html');
      assert.equal(await page.evaluate(() => window.ran), undefined);
    });
  });
});

describe('the clear button', () => {
  for (const [kind, button, expected] of [
    ['a plain button', '<button id="clear" type="button">x</button>', '/search.html?filter='],
    ['a submit button', '<button id="clear" type="submit" name="action" value="clear">x</button>',
      '/search.html?filter=&action=clear'],
  ]) {
    test(`${kind} empties the input before it and submits the form`, async () => {
      const form = `<form method="get" action="/search.html">
        <input name="filter" value="camera"><span>between</span>${button}</form>`;
      await withSitePage(env, { fixtures: { '/search.html': fixturePage(form) } }, async ({ page, go }) => {
        await go('/search.html?filter=camera');
        await Promise.all([page.waitForURL((url) => url.search !== '?filter=camera'), page.click('#clear')]);
        assert.equal(target(page), expected);
      });
    });
  }
});

describe('password fields', () => {
  test('a field marked data-toggle="password" gets an eye button that shows and hides it', async () => {
    const form = fixturePage('<form><input id="camera-password" type="password" data-toggle="password"></form>');
    await withSitePage(env, { fixtures: { '/form.html': form } }, async ({ page, go }) => {
      await go('/form.html');
      const button = page.locator('#camera-password + button.kv-show-password');
      assert.equal(await page.locator('.input-group > #camera-password').count(), 1, 'the field is in an input group');
      const state = async () => ({
        type: await page.getAttribute('#camera-password', 'type'),
        pressed: await button.getAttribute('aria-pressed'),
        icon: (await classesOf(page, '#camera-password + button i')).filter((name) => name.startsWith('bi-')),
      });
      await page.fill('#camera-password', 'hunter2');
      await button.click();
      assert.deepEqual(await state(), { type: 'text', pressed: 'true', icon: ['bi-eye-slash'] });
      await button.click();
      assert.deepEqual(await state(), { type: 'password', pressed: 'false', icon: ['bi-eye'] });
      assert.equal(await page.inputValue('#camera-password'), 'hunter2');
    });
  });
});
