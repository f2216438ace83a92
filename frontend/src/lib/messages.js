// What the pages say when the agent refuses or fails a change.

/** The agent lets only root and the group kalvesta change the node. */
export const NO_RIGHTS =
  "Your user may not change this computer's network: join the group kalvesta (sudo usermod -aG kalvesta $USER) and log in to the desktop again.";

/** The message for a change the backend could not make: `what` is "stop the tunnel" and the like. */
export function changeFailed(what, error) {
  const reason = error?.message ?? String(error);
  return reason === 'permission denied' ? NO_RIGHTS : `Could not ${what}: ${reason}`;
}
