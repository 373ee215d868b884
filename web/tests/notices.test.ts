import { describe, expect, it } from "vitest";
import { runtimeNotice } from "../src/notices";
import type { RuntimeCandidate, RuntimeResolution } from "../src/types";

function candidate(over: Partial<RuntimeCandidate>): RuntimeCandidate {
  return {
    path: "/usr/local/bin/ostrel",
    source: "PATH",
    version: "1.4.0",
    contract: "status_json",
    features: [],
    selected: false,
    reason: null,
    ...over,
  };
}

function resolution(candidates: RuntimeCandidate[], over: Partial<RuntimeResolution> = {}): RuntimeResolution {
  return {
    selectedPath: null,
    selectedVersion: null,
    pinned: false,
    conflict: false,
    selectionReason: "",
    candidates,
    ...over,
  };
}

const selected = (over: Partial<RuntimeCandidate> = {}) => candidate({ selected: true, ...over });
const other = (n: number) => Array.from({ length: n }, (_, i) => candidate({ path: `/opt/ostrel-${i}` }));

describe("runtime notice", () => {
  it("is absent while no resolution is known", () => {
    expect(runtimeNotice(null)).toBeNull();
  });

  it.each<[string, RuntimeResolution, { tone: string; text: string } | null]>([
    [
      "no candidate at all",
      resolution([]),
      { tone: "error", text: "No usable ostrel runtime was found. Node capabilities are unavailable." },
    ],
    [
      "candidates but none selected",
      resolution(other(2), { conflict: true, pinned: true }),
      { tone: "error", text: "No usable ostrel runtime was found. Node capabilities are unavailable." },
    ],
    [
      "selected one unavailable",
      resolution([selected({ contract: "unavailable", path: "/opt/bin/ostrel" })], { pinned: true, conflict: true }),
      {
        tone: "error",
        text: "The selected ostrel runtime at /opt/bin/ostrel could not satisfy a supported runtime contract.",
      },
    ],
    [
      "pinned with one other",
      resolution([selected({ version: "1.2.3" }), ...other(1)], { pinned: true, conflict: true }),
      { tone: "warning", text: "Using the pinned ostrel 1.2.3; 1 other installation was not selected." },
    ],
    [
      "pinned with two others, no version",
      resolution([selected({ version: null }), ...other(2)], { pinned: true, conflict: true }),
      { tone: "warning", text: "Using the pinned ostrel; 2 other installations were not selected." },
    ],
    [
      "pinned legacy with conflict takes the pinned row",
      resolution([selected({ contract: "legacy" }), ...other(1)], { pinned: true, conflict: true }),
      { tone: "warning", text: "Using the pinned ostrel 1.4.0; 1 other installation was not selected." },
    ],
    [
      "legacy",
      resolution([selected({ contract: "legacy", version: "0.9.1" })]),
      { tone: "warning", text: "Using a legacy ostrel 0.9.1. Newer Node capabilities may be unavailable." },
    ],
    [
      "legacy without version, conflict",
      resolution([selected({ contract: "legacy", version: null }), ...other(1)], { conflict: true }),
      { tone: "warning", text: "Using a legacy ostrel. Newer Node capabilities may be unavailable." },
    ],
    [
      "conflict with one other",
      resolution([...other(1), selected({ version: "2.0.0" })], { conflict: true }),
      { tone: "warning", text: "Using ostrel 2.0.0; 1 older or incompatible installation was skipped." },
    ],
    [
      "conflict with three others",
      resolution([selected(), ...other(3)], { conflict: true }),
      { tone: "warning", text: "Using ostrel 1.4.0; 3 older or incompatible installations were skipped." },
    ],
    [
      "conflict with no other (the count follows the list)",
      resolution([selected({ version: "" })], { conflict: true }),
      { tone: "warning", text: "Using ostrel; 0 older or incompatible installations were skipped." },
    ],
    ["a compatible selection", resolution([selected(), ...other(2)]), null],
    ["a pinned compatible selection without conflict", resolution([selected()], { pinned: true }), null],
  ])("%s", (_name, found, notice) => {
    expect(runtimeNotice(found)).toEqual(notice);
  });
});
