import type { ControlStatus, NodeStatus, SignInState } from "./types";

function record(payload: unknown): Record<string, unknown> {
  return typeof payload === "object" && payload !== null ? (payload as Record<string, unknown>) : {};
}

// Each "node:status" event replaces the node status whole.
export function nodeStatusFromEvent(payload: unknown): NodeStatus {
  const p = record(payload);
  const status: NodeStatus = { connected: p.connected === true, running: p.running === true };
  if (typeof p.message === "string") status.message = p.message;
  if (typeof p.authRequired === "boolean") status.authRequired = p.authRequired;
  return status;
}

export const kSignInAgain = "Sign in again.";

// The sign-in state a node status forces: when the node reports that its saved sign-in was rejected,
// the page signs out with the node's message; null when the status asks nothing of the sign-in.
export function signInAfterStatus(status: NodeStatus): SignInState | null {
  if (status.authRequired !== true) return null;
  return { status: "failed", message: status.message ? status.message : kSignInAgain };
}

// Each "node:control-status" event replaces the control status whole.
export function controlStatusFromEvent(payload: unknown): ControlStatus {
  const p = record(payload);
  return {
    running: p.running === true,
    phase: typeof p.phase === "string" ? p.phase : "",
    message: typeof p.message === "string" ? p.message : "",
    accepting: p.accepting === true,
  };
}
