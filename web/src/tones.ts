// The tint of a pill: by an activity status, a runtime contract or a pack's state.
export type Tone = "ok" | "warn" | "error" | "neutral";

const kStatusTones: Record<string, Tone> = {
  complete: "ok",
  done: "ok",
  finished: "ok",
  succeeded: "ok",
  online: "ok",
  ready: "ok",
  failed: "error",
  error: "error",
  canceled: "error",
  cancelled: "error",
  running: "warn",
  producing: "warn",
  assembling: "warn",
  queued: "warn",
  started: "warn",
};

// Statuses are compared without regard to letter case; any other status is neutral.
export function statusTone(status: string): Tone {
  return Object.prototype.hasOwnProperty.call(kStatusTones, status.toLowerCase())
    ? kStatusTones[status.toLowerCase()]
    : "neutral";
}
