// Show or hide the text of a password field with an eye button beside it.
// A field marked data-toggle="password" gets its button here; the login page
// draws its own button and reaches the same toggle through kalvesta-utils.js.
(function () {
  'use strict';

  /** Flips `input` between hidden and shown text; `button`'s icon and label follow. */
  function toggle(input, button) {
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    if (!button) return;
    const label = show ? 'Hide password' : 'Show password';
    button.setAttribute('aria-pressed', String(show));
    button.setAttribute('aria-label', label);
    button.title = label;
    const icon = button.querySelector('.bi') || button;
    icon.classList.toggle('bi-eye', !show);
    icon.classList.toggle('bi-eye-slash', show);
  }

  function newButton() {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-outline-secondary kv-show-password';
    button.setAttribute('aria-pressed', 'false');
    button.setAttribute('aria-label', 'Show password');
    button.title = 'Show password';
    const icon = document.createElement('i');
    icon.className = 'bi bi-eye';
    icon.setAttribute('aria-hidden', 'true');
    button.appendChild(icon);
    return button;
  }

  // Puts the field into an input group (unless it is in one already) so the
  // button sits flush beside it, as Bootstrap draws a field with an addon.
  function addButton(input) {
    if (input.dataset.kvShowPassword === 'ready') return;
    input.dataset.kvShowPassword = 'ready';
    let group = input.parentElement;
    if (!group.classList.contains('input-group')) {
      group = document.createElement('div');
      group.className = 'input-group';
      input.before(group);
      group.appendChild(input);
    }
    const button = newButton();
    input.after(button);
    button.addEventListener('click', () => toggle(input, button));
  }

  function addButtons() {
    document.querySelectorAll('input[data-toggle="password"]').forEach(addButton);
  }

  window.KalvestaPassword = { toggle: toggle };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', addButtons);
  } else {
    addButtons();
  }
})();
