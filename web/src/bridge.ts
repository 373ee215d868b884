// The desktop shell's interface to the page, defined by the shell on `window.ostrelBridge` before the
// page's script runs:
//   invoke(command, args)  calls a node command; resolves with its JSON result, rejects with its error
//                          text as a plain string
//   listen(event, handler) registers the handler at once; resolves with the function that removes it;
//                          the handler receives each emission's payload, and first the last
//                          "node:status" or "node:control-status" the shell sent before it listened
//   openUrl(url)           opens the URL with the system's default handler
//   autostart              the launch-at-login service: isEnabled(), enable(), disable()
//   drawn()                the page has drawn from the node's first answers: the shell shows a new
//                          window only then, so its first frame is true
export interface NodeBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  openUrl(url: string): Promise<void>;
  drawn(): Promise<void>;
  autostart: {
    isEnabled(): Promise<boolean>;
    enable(): Promise<void>;
    disable(): Promise<void>;
  };
}

declare global {
  interface Window {
    ostrelBridge?: NodeBridge;
  }
}

const kNoBridge = "the desktop shell's bridge is not available";

// Without the shell (a plain browser) every call fails with one clear text instead of a type error.
const missingBridge: NodeBridge = {
  invoke: () => Promise.reject(kNoBridge),
  listen: () => Promise.reject(kNoBridge),
  openUrl: () => Promise.reject(kNoBridge),
  drawn: () => Promise.reject(kNoBridge),
  autostart: {
    isEnabled: () => Promise.reject(kNoBridge),
    enable: () => Promise.reject(kNoBridge),
    disable: () => Promise.reject(kNoBridge),
  },
};

export function nodeBridge(): NodeBridge {
  return typeof window !== "undefined" && window.ostrelBridge ? window.ostrelBridge : missingBridge;
}

// A command rejects with its error text as a plain string; anything else thrown on the way is turned
// into text as well, so the page always has a line to show.
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  try {
    const json = JSON.stringify(reason);
    if (json !== undefined) return json;
  } catch {
    // fall through
  }
  return String(reason);
}
