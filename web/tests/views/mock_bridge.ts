// A stand-in for the desktop shell's bridge, installed in the page before its script runs. Each call is
// recorded; its answer comes from the scenario: a result, an error text, or held until the test
// settles it. A call the scenario does not name is held.

export interface Answer {
  result?: unknown;
  error?: unknown;
  hold?: boolean;
}

export interface Scenario {
  // keyed by command name, "openUrl", "autostart.isEnabled", "autostart.enable", "autostart.disable"
  answers: Record<string, Answer>;
  // The payload of each event that the shell kept from before the page listened (a relaunch, a
  // reload): handed to each new listener of that event, as the shell does.
  last?: Record<string, unknown>;
}

export interface RecordedCall {
  kind: "invoke" | "listen" | "openUrl" | "autostart" | "drawn";
  name: string;
  args: unknown;
  at: number;
}

export interface MockControl {
  calls: RecordedCall[];
  emit(event: string, payload: unknown): number;
  settle(name: string, answer: Answer): boolean;
  held(name: string): number;
  listeners(event: string): number;
}

declare global {
  interface Window {
    __mock: MockControl;
  }
}

// Serialised into the page, where it runs before the page's script on every load: it must not refer
// to anything outside itself. It reads its scenario from the address's "scenario" parameter and stays
// out of pages loaded without one.
export function installMockBridge(): void {
  const given = new URLSearchParams(location.search).get("scenario");
  if (given === null) return;
  const scenario = JSON.parse(given) as Scenario;
  const calls: RecordedCall[] = [];
  const handlers: Record<string, Array<(payload: unknown) => void>> = {};
  const pending: Record<string, Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }>> = {};

  const record = (kind: RecordedCall["kind"], name: string, args: unknown) =>
    calls.push({ kind, name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), at: performance.now() });

  const answer = (kind: RecordedCall["kind"], name: string, args?: unknown): Promise<any> => {
    record(kind, name, args);
    const rule = scenario.answers[name];
    if (!rule || rule.hold) {
      return new Promise((resolve, reject) => (pending[name] ??= []).push({ resolve, reject }));
    }
    return "error" in rule ? Promise.reject(rule.error) : Promise.resolve(rule.result ?? null);
  };

  window.ostrelBridge = {
    invoke: (command, args) => answer("invoke", command, args),
    listen: (event, handler) => {
      record("listen", event, undefined);
      (handlers[event] ??= []).push(handler);
      const remove = () => {
        handlers[event] = (handlers[event] ?? []).filter((h) => h !== handler);
      };
      const last = scenario.last?.[event];
      if (last === undefined) return Promise.resolve(remove);
      return Promise.resolve().then(() => {
        handler(last);
        return remove;
      });
    },
    openUrl: (url) => answer("openUrl", "openUrl", { url }),
    // What the page shows as it says it has drawn: the header's phase and whether it offers a sign-in.
    drawn: () => {
      record("drawn", "drawn", {
        phase: document.querySelector(".phase")?.textContent ?? null,
        signInOffered: document.querySelector(".signed-out") !== null,
      });
      return Promise.resolve();
    },
    autostart: {
      isEnabled: () => answer("autostart", "autostart.isEnabled"),
      enable: () => answer("autostart", "autostart.enable"),
      disable: () => answer("autostart", "autostart.disable"),
    },
  };

  window.__mock = {
    calls,
    emit(event, payload) {
      const list = handlers[event] ?? [];
      for (const handler of list) handler(payload);
      return list.length;
    },
    settle(name, how) {
      const waiting = pending[name]?.shift();
      if (!waiting) return false;
      if ("error" in how) waiting.reject(how.error);
      else waiting.resolve(how.result ?? null);
      return true;
    },
    held: (name) => pending[name]?.length ?? 0,
    listeners: (event) => handlers[event]?.length ?? 0,
  };
}
