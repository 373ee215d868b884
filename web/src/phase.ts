import type { ControlStatus, NodeStatus } from "./types";

export type DisplayPhase = "draining" | "online" | "connecting" | "offline";

// First match wins: a drain shows even while the node is connected.
export function displayPhase(node: NodeStatus, control: ControlStatus): DisplayPhase {
  if (control.phase === "draining") return "draining";
  if (node.connected) return "online";
  if (node.running) return "connecting";
  return "offline";
}

export function phaseText(phase: DisplayPhase, node: NodeStatus): string {
  if (phase === "draining") return "draining";
  if (phase === "online") return "online";
  return node.message ? node.message : "stopped";
}

export type HeaderAction = "resume" | "drain" | "start" | "stop";

// The header's buttons, left to right; their names are also the busy markers they set. "Running" is
// the node status's flag, never the control status's.
export function headerActions(signedIn: boolean, node: NodeStatus, phase: DisplayPhase): HeaderAction[] {
  if (!signedIn) return [];
  if (!node.running) return ["start"];
  return [phase === "draining" ? "resume" : "drain", "stop"];
}
