// Routing by the location's hash ("#/status"): the pages come from a custom
// URI scheme, where no server could answer a deep link with index.html.
import { readable } from 'svelte/store';

function currentPath() {
  const path = window.location.hash.replace(/^#/, '');
  return path === '' ? '/' : path;
}

/** The current route, e.g. "/status". */
export const route = readable(currentPath(), (set) => {
  const update = () => set(currentPath());
  window.addEventListener('hashchange', update);
  return () => window.removeEventListener('hashchange', update);
});

/** Goes to a route; `replace` keeps a redirect out of the history. */
export function navigate(path, { replace = false } = {}) {
  if (replace) window.location.replace(`#${path}`);
  else window.location.hash = path;
}
