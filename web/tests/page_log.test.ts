import { describe, expect, it } from "vitest";
import { appendLog, kLogCap, logLineFromEvent } from "../src/page_log";
import type { LogLine } from "../src/types";

describe("page log", () => {
  it("appends at the end", () => {
    const log = appendLog([{ level: "info", message: "one" }], { level: "error", message: "two" });
    expect(log).toEqual([
      { level: "info", message: "one" },
      { level: "error", message: "two" },
    ]);
  });

  it("keeps the last 120 lines: the 121st drops the oldest", () => {
    let log: LogLine[] = [];
    for (let i = 1; i <= kLogCap; i++) log = appendLog(log, { level: "info", message: `line ${i}` });
    expect(log).toHaveLength(120);
    expect(log[0].message).toBe("line 1");
    log = appendLog(log, { level: "warning", message: "line 121" });
    expect(log).toHaveLength(120);
    expect(log[0].message).toBe("line 2");
    expect(log[119]).toEqual({ level: "warning", message: "line 121" });
  });

  it.each<[string, unknown, LogLine | null]>([
    ["an info line", { level: "info", message: "connected" }, { level: "info", message: "connected" }],
    ["an empty message", { level: "error", message: "" }, { level: "error", message: "" }],
    ["no message", { level: "error" }, null],
    ["not an object", "error", null],
  ])("reads %s from a node:log payload", (_name, payload, line) => {
    expect(logLineFromEvent(payload)).toEqual(line);
  });
});
