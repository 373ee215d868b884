import { describe, expect, it } from "vitest";
import { relativeTime } from "../src/relative_time";

const now = 1_800_000_000;

describe("relative time", () => {
  it.each<[string, number | null | undefined, string]>([
    ["updatedAt 0", 0, "now"],
    ["absent", undefined, "now"],
    ["null", null, "now"],
    ["just now", now, "0s ago"],
    ["59 seconds", now - 59, "59s ago"],
    ["60 seconds", now - 60, "1m ago"],
    ["119 seconds", now - 119, "1m ago"],
    ["3599 seconds", now - 3599, "59m ago"],
    ["3600 seconds", now - 3600, "1h ago"],
    ["a day", now - 86_400, "24h ago"],
    ["in the future", now + 500, "0s ago"],
  ])("%s", (_name, updatedAt, text) => {
    expect(relativeTime(updatedAt, now)).toBe(text);
  });
});
