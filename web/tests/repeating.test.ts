import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { diagnosticsSnapshot } from "../src/diagnostics";
import { createRepeating, kActivityPollMs } from "../src/repeating";

describe("repeating timer", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("ticks every period while started and never after it stopped", () => {
    let ticks = 0;
    const timer = createRepeating(() => ticks++, kActivityPollMs);
    timer.start();
    timer.start();
    vi.advanceTimersByTime(14_999);
    expect(ticks).toBe(0);
    vi.advanceTimersByTime(1);
    expect(ticks).toBe(1);
    vi.advanceTimersByTime(30_000);
    expect(ticks).toBe(3);
    timer.stop();
    expect(timer.running()).toBe(false);
    vi.advanceTimersByTime(60_000);
    expect(ticks).toBe(3);
    timer.start();
    vi.advanceTimersByTime(15_000);
    expect(ticks).toBe(4);
    timer.stop();
  });
});

describe("diagnostics snapshot", () => {
  it("writes each line as its level, a colon and its message", () => {
    expect(
      diagnosticsSnapshot([
        { level: "info", message: "online" },
        { level: "error", message: "relay URL must use wss" },
      ]),
    ).toEqual(["info: online", "error: relay URL must use wss"]);
    expect(diagnosticsSnapshot([])).toEqual([]);
  });
});
