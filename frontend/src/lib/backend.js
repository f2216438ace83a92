// The pages' only way to the desktop program's backend.
//
// Calls go out as JSON text through the web view's script message handler
// "kalvesta": {"id": n, "method": "Name", "args": [...]}. The backend answers
// by evaluating window.__kalvestaBridge.resolve(id, ok, value) and pushes
// events with window.__kalvestaBridge.emit(eventName, argsArray).

const pending = new Map();
const listeners = new Map();
let nextId = 1;

function messageHandler() {
  return window.webkit?.messageHandlers?.kalvesta;
}

function resolve(id, ok, value) {
  const waiter = pending.get(id);
  if (!waiter) return; // an answer nobody waits for (late or duplicated): nothing to do
  pending.delete(id);
  if (ok) waiter.resolve(value);
  else waiter.reject(new Error(typeof value === 'string' ? value : JSON.stringify(value)));
}

function emit(eventName, args) {
  const handlers = listeners.get(eventName);
  if (!handlers) return;
  const values = Array.isArray(args) ? args : [args];
  // A copy, so a handler that unsubscribes itself does not disturb the loop.
  for (const handler of [...handlers]) {
    try {
      handler(...values);
    } catch (error) {
      // One faulty handler must not keep the event from the others.
      console.error(`handler of "${eventName}" failed:`, error);
    }
  }
}

window.__kalvestaBridge = { resolve, emit };

/** Calls a backend method; the promise settles with the backend's answer. */
export function call(method, ...args) {
  return new Promise((resolvePromise, rejectPromise) => {
    const handler = messageHandler();
    if (!handler) {
      rejectPromise(new Error('the desktop backend is not available'));
      return;
    }
    const id = nextId++;
    pending.set(id, { resolve: resolvePromise, reject: rejectPromise });
    try {
      handler.postMessage(JSON.stringify({ id, method, args }));
    } catch (error) {
      pending.delete(id);
      rejectPromise(error);
    }
  });
}

/** Subscribes to a backend event; returns the function that unsubscribes. */
export function on(eventName, handler) {
  if (!listeners.has(eventName)) listeners.set(eventName, new Set());
  listeners.get(eventName).add(handler);
  return () => listeners.get(eventName)?.delete(handler);
}

/** Opens an address in the user's web browser. */
export function openURL(url) {
  return call('Shell.OpenURL', url);
}

/** Ends the desktop program. */
export function quit() {
  return call('Shell.Quit');
}
