// What the pages know of the agent: the latest snapshot the backend offered.
import { writable } from 'svelte/store';
import { call } from './backend.js';

export const agent = writable({
  Authenticated: false,
  AuthToken: '',
  AppState: {},
  Peers: [],
  Relays: [],
  Config: null, // null until the first snapshot: the configuration page waits for it
  Servers: [],
  Version: '',
  Test: '',
});

/** The text in the title bar; each page sets its own. */
export const title = writable('Kalvesta Network');

/** Replaces the agent members of the store with a fresh snapshot. */
export async function refreshAgentState() {
  let snapshot;
  try {
    snapshot = await call('GetAgentState');
  } catch {
    return; // the agent is away: the pages keep the last snapshot
  }
  if (!snapshot || typeof snapshot !== 'object') return;
  agent.update((current) => ({
    ...current,
    Authenticated: snapshot.Authenticated === true,
    AuthToken: snapshot.AuthToken ?? '',
    AppState: snapshot.AppState ?? {},
    // The backend sends empty lists as null.
    Peers: snapshot.Peers ?? [],
    Config: snapshot.Config ?? current.Config,
    Servers: snapshot.Servers ?? [],
  }));
}

/** The three status words, "Unknown" where the snapshot has none. */
export function statusWords(appState) {
  return {
    agent: appState?.agent || 'Unknown',
    tunnel: appState?.tunnel || 'Unknown',
    internet: appState?.internet || 'Unknown',
  };
}
