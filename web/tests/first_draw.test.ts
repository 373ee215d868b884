import { describe, expect, it, vi } from "vitest";
import { afterDrawn, createFirstAnswers, kFirstAnswers } from "../src/first_draw";

describe("the node's first answers", () => {
  it("completes once, at the last of the sign-in state, the node status and the control status", () => {
    expect([...kFirstAnswers]).toEqual(["auth_status", "node:status", "node:control-status"]);
    const answers = createFirstAnswers();
    const steps: Array<[string, boolean]> = [
      ["node:status", false],
      ["node:job", false],
      ["node:status", false],
      ["auth_status", false],
      ["node:control-status", true],
      ["node:control-status", false],
      ["auth_status", false],
    ];
    for (const [name, complete] of steps) expect(answers.arrive(name), name).toBe(complete);
  });
});

describe("after the page is drawn", () => {
  it.each<[DocumentVisibilityState, number]>([
    ["hidden", 0],
    ["visible", 1],
  ])("a %s page waits for %i frames", async (visibilityState, frames) => {
    vi.useFakeTimers();
    try {
      const done = vi.fn();
      const queued: Array<() => void> = [];
      afterDrawn(done, { visibilityState }, (callback) => queued.push(callback));
      expect(queued).toHaveLength(frames);
      if (frames > 0) {
        expect(done).not.toHaveBeenCalled();
        queued[0]();
        expect(done).not.toHaveBeenCalled();  // after the frame's paint, not before it
        vi.runAllTimers();
      }
      expect(done).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
