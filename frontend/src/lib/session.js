// The login gate: the backend's copy of the configuration says whether this
// computer is logged in to the network.
import { call } from './backend.js';

/** The configuration as the backend holds it (the `Config` method's JSON text). */
export async function readConfig() {
  const text = await call('Config');
  const config = JSON.parse(text);
  if (!config || typeof config !== 'object') throw new Error('the configuration is not an object');
  return config;
}

/** True only when the configuration says "Authenticated"; any failure means not. */
export async function isLoggedIn() {
  try {
    return (await readConfig()).Authenticated === true;
  } catch {
    return false;
  }
}
