// Small behaviours the edge site's pages share, wired once on the document
// so that content drawn later gets them too:
//  - an element of class "clickable" with a data-href goes there when clicked;
//  - a "#clear" button empties the input before it and submits its form;
//  - the login page's eye button (#toggle-password) shows or hides #password.
(function () {
  'use strict';

  // Controls inside a clickable row keep their own meaning: clicking them
  // does not also navigate.
  const OWN_CLICK = 'a, button, input, select, textarea, label, .copy-btn';

  function followDataHref(event) {
    const element = event.target.closest('.clickable[data-href]');
    if (!element) return;
    const control = event.target.closest(OWN_CLICK);
    if (control && control !== element && element.contains(control)) return;
    let target;
    try {
      target = new URL(element.dataset.href, window.location.href);
    } catch (error) {
      console.warn('kalvesta-utils: not an address:', element.dataset.href);
      return;
    }
    // Only web addresses: a "javascript:" value in a row must never run.
    if (target.protocol !== 'http:' && target.protocol !== 'https:') {
      console.warn('kalvesta-utils: refusing to open', target.protocol, 'address');
      return;
    }
    window.location.assign(target.href);
  }

  function previousInput(element) {
    for (let node = element.previousElementSibling; node; node = node.previousElementSibling) {
      if (node.tagName === 'INPUT' || node.tagName === 'TEXTAREA') return node;
    }
    return null;
  }

  function clearAndSubmit(event) {
    const button = event.target.closest('#clear');
    if (!button) return;
    const input = previousInput(button);
    if (input) input.value = '';
    // A submit button submits by itself once this handler returns (with
    // its own name and value); any other button asks the form to.
    const form = button.form || button.closest('form');
    if (form && button.type !== 'submit') form.requestSubmit();
  }

  function toggleLoginPassword(event) {
    const button = event.target.closest('#toggle-password');
    const input = document.getElementById('password');
    if (button && input && window.KalvestaPassword) window.KalvestaPassword.toggle(input, button);
  }

  document.addEventListener('click', (event) => {
    if (!(event.target instanceof Element)) return;
    clearAndSubmit(event);
    toggleLoginPassword(event);
    followDataHref(event);
  });
})();
