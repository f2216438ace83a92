// Copy buttons: clicking an element of class "copy-btn" puts the text of its
// data-copy attribute on the clipboard ("%20" back to blanks, as templates
// write blanks inside attribute values) and, for two seconds, marks it
// "copied" with a check mark in place of its clipboard icon.
(function () {
  'use strict';

  const COPIED_MS = 2000;
  const CLIPBOARD_ICON = 'bi-clipboard';
  const CHECK_ICON = 'bi-check2';
  const timers = new WeakMap();

  // The clipboard API exists only in secure contexts, and the site is plain
  // HTTP on the LAN: there the text is selected in a hidden field and copied
  // with the editing command, which browsers allow inside a click.
  function copyBySelection(text) {
    const field = document.createElement('textarea');
    field.value = text;
    field.setAttribute('readonly', '');
    field.style.position = 'fixed';
    field.style.top = '-1000px';
    field.style.opacity = '0';
    document.body.appendChild(field);
    field.select();
    try {
      if (!document.execCommand('copy')) throw new Error('the browser refused to copy');
    } finally {
      field.remove();
    }
  }

  async function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      try {
        await navigator.clipboard.writeText(text);
        return;
      } catch (error) {
        // Refused (no permission, page not focused): try the other way.
      }
    }
    copyBySelection(text);
  }

  function iconOf(button) {
    if (button.classList.contains(CLIPBOARD_ICON) || button.classList.contains(CHECK_ICON)) return button;
    return button.querySelector(`.${CLIPBOARD_ICON}, .${CHECK_ICON}`);
  }

  function showCopied(button, copied) {
    button.classList.toggle('copied', copied);
    const icon = iconOf(button);
    if (!icon) return;
    icon.classList.toggle(CLIPBOARD_ICON, !copied);
    icon.classList.toggle(CHECK_ICON, copied);
  }

  async function copyFrom(button) {
    const text = (button.getAttribute('data-copy') || '').replaceAll('%20', ' ');
    try {
      await copyText(text);
    } catch (error) {
      console.warn('kalvesta-clipboard: could not copy:', error.message);
      return;
    }
    // A second click within the two seconds starts them again.
    clearTimeout(timers.get(button));
    showCopied(button, true);
    timers.set(button, setTimeout(() => showCopied(button, false), COPIED_MS));
  }

  document.addEventListener('click', (event) => {
    const button = event.target instanceof Element && event.target.closest('.copy-btn');
    if (!button) return;
    event.preventDefault();
    copyFrom(button);
  });
})();
