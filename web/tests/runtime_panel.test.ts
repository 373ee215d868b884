import { describe, expect, it } from "vitest";
import {
  candidatePill,
  candidatePinned,
  candidateSourceLine,
  candidateTitle,
  rescanTooltip,
  selectionReason,
} from "../src/runtime_panel";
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

describe("runtime panel rows", () => {
  it.each<[string, Partial<RuntimeCandidate>, string, string, boolean, string]>([
    ["compatible, not selected", {}, "ostrel 1.4.0", "compatible ok", false, "PATH"],
    ["selected keeps its contract's tone", { selected: true }, "ostrel 1.4.0", "selected ok", false, "PATH"],
    ["selected legacy", { selected: true, contract: "legacy" }, "ostrel 1.4.0", "selected warn", false, "PATH"],
    ["legacy", { contract: "legacy", version: null }, "ostrel · version unknown", "legacy warn", false, "PATH"],
    ["unavailable", { contract: "unavailable", reason: "status --json failed" }, "ostrel 1.4.0", "unavailable error", false, "PATH · status --json failed"],
    ["unknown contract", { contract: "v9" }, "ostrel 1.4.0", "unavailable error", false, "PATH"],
    [
      "pinned with features and a reason",
      { source: "OSTREL_BIN pin", features: ["status_json", "video"], reason: "pinned by OSTREL_BIN", selected: true },
      "ostrel 1.4.0",
      "selected ok",
      true,
      "OSTREL_BIN pin · status_json, video · pinned by OSTREL_BIN",
    ],
    ["empty version", { version: "" }, "ostrel · version unknown", "compatible ok", false, "PATH"],
  ])("%s", (_name, over, title, pill, pinned, source) => {
    const c = candidate(over);
    expect(candidateTitle(c)).toBe(title);
    const shown = candidatePill(c);
    expect(`${shown.text} ${shown.tone}`).toBe(pill);
    expect(candidatePinned(c)).toBe(pinned);
    expect(candidateSourceLine(c)).toBe(source);
  });

  it("shows the selection reason, or the inspecting line without one", () => {
    const resolution = { selectionReason: "newest compatible runtime on PATH" } as RuntimeResolution;
    expect(selectionReason(resolution)).toBe("newest compatible runtime on PATH");
    expect(selectionReason({ ...resolution, selectionReason: "" })).toBe("Inspecting installed runtimes…");
    expect(selectionReason(null)).toBe("Inspecting installed runtimes…");
  });

  it("explains the rescan by the running flag", () => {
    expect(rescanTooltip(true)).toBe("Stop Node before changing runtime selection");
    expect(rescanTooltip(false)).toBe("Rescan installed runtimes");
  });
});
