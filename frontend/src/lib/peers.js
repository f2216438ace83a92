// How a peer of the agent snapshot is shown in the status table.
import { timeAgo } from './timeago.js';

/** The ball of a peer and its tooltip, which is the same word. */
export function peerBall(peer) {
  if (peer.IsLocal && peer.IsAlive) return 'local';
  if (peer.IsAlive) return 'active';
  if (peer.IsContact) return 'relay';
  return 'offline';
}

/** The status text of a peer and its tooltip, with the age of its last contact at `now`. */
export function peerStatus(peer, now) {
  const since = timeAgo(peer.LastContact, now);
  if (peer.IsAlive && peer.IsLocal) return { text: 'local', tooltip: `local ${since}` };
  if (peer.IsAlive && peer.RelayHost) return { text: 'relay', tooltip: `relay server contact ${since}` };
  if (peer.IsAlive) return { text: 'ok', tooltip: `connected ${since}` };
  if (peer.IsContact) return { text: 'r ok', tooltip: `via relay ${since}` };
  return { text: '-', tooltip: '-' };
}

/** The name a peer is listed under: its description when it has one. */
export function peerName(peer) {
  return peer.Description ? peer.Description : peer.Name;
}

/** Whether the row of a peer shows as active. */
export function peerReachable(peer) {
  return Boolean(peer.IsAlive || peer.IsContact);
}
