import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAutosave } from "../src/autosave";

describe("autosave", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("saves once, 250 ms after the last change, with the last value", () => {
    const saved: string[] = [];
    const autosave = createAutosave<string>((value) => saved.push(value));
    autosave.schedule("a");
    vi.advanceTimersByTime(200);
    autosave.schedule("ab");
    vi.advanceTimersByTime(200);
    autosave.schedule("abc");
    vi.advanceTimersByTime(249);
    expect(saved).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(saved).toEqual(["abc"]);
    vi.advanceTimersByTime(1000);
    expect(saved).toEqual(["abc"]);
  });

  it("saves nothing once cancelled", () => {
    const saved: string[] = [];
    const autosave = createAutosave<string>((value) => saved.push(value));
    autosave.schedule("a");
    autosave.cancel();
    vi.advanceTimersByTime(1000);
    expect(saved).toEqual([]);
  });
});
