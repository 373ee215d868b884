// A repeating timer that can be started and stopped any number of times; starting a running one
// changes nothing.
export interface Repeating {
  start(): void;
  stop(): void;
  running(): boolean;
}

export const kActivityPollMs = 15_000;

export function createRepeating(tick: () => void, periodMs: number): Repeating {
  let timer: ReturnType<typeof setInterval> | undefined;
  return {
    start() {
      if (timer === undefined) timer = setInterval(tick, periodMs);
    },
    stop() {
      if (timer !== undefined) clearInterval(timer);
      timer = undefined;
    },
    running: () => timer !== undefined,
  };
}
