// Relay entries of the configuration ({Node, Dest, Subnet, Active}) as the
// pages show and edit them.

/** The entries grouped by node, in order of first appearance, each with its distinct destinations. */
export function groupRelays(relays) {
  const groups = new Map();
  for (const relay of relays ?? []) {
    if (!groups.has(relay.Node)) groups.set(relay.Node, []);
    const destinations = groups.get(relay.Node);
    if (relay.Dest && !destinations.includes(relay.Dest)) destinations.push(relay.Dest);
  }
  return [...groups].map(([node, destinations]) => ({ node, destinations }));
}

/** The distinct, non-empty destinations of all entries, in order. */
export function relayDestinations(relays) {
  return [...new Set((relays ?? []).map((relay) => relay.Dest).filter(Boolean))];
}

/** The destinations text typed by the user as the backend takes it: "a,b,c". */
export function normalizeDestinations(text) {
  const pieces = text.split(',').map((piece) => piece.trim()).filter(Boolean);
  return [...new Set(pieces)].join(',');
}
