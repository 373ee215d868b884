import { describe, expect, it } from "vitest";
import { statusTone } from "../src/tones";

describe("status tones", () => {
  it.each<[string, string]>([
    ["complete", "ok"],
    ["done", "ok"],
    ["DONE", "ok"],
    ["Done", "ok"],
    ["finished", "ok"],
    ["succeeded", "ok"],
    ["online", "ok"],
    ["Ready", "ok"],
    ["failed", "error"],
    ["error", "error"],
    ["canceled", "error"],
    ["cancelled", "error"],
    ["CANCELLED", "error"],
    ["running", "warn"],
    ["producing", "warn"],
    ["assembling", "warn"],
    ["Queued", "warn"],
    ["started", "warn"],
    ["uploading", "neutral"],
    ["", "neutral"],
    ["constructor", "neutral"],
    [" done", "neutral"],
  ])("%s is %s", (status, tone) => {
    expect(statusTone(status)).toBe(tone);
  });
});
