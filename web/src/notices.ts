import type { RuntimeResolution } from "./types";

export type NoticeTone = "warning" | "error";

export interface RuntimeNotice {
  tone: NoticeTone;
  text: string;
}

// The banner over the main area that warns about the runtime the node selected; null when there is
// nothing to say (or nothing known yet).
export function runtimeNotice(resolution: RuntimeResolution | null): RuntimeNotice | null {
  if (!resolution) return null;
  const candidates = resolution.candidates ?? [];
  const selected = candidates.find((candidate) => candidate.selected);
  if (!selected) {
    return { tone: "error", text: "No usable ostrel runtime was found. Node capabilities are unavailable." };
  }
  if (selected.contract === "unavailable") {
    return {
      tone: "error",
      text: `The selected ostrel runtime at ${selected.path} could not satisfy a supported runtime contract.`,
    };
  }
  const version = selected.version ? ` ${selected.version}` : "";
  const others = candidates.length - 1;
  const plural = candidates.length === 2 ? " was" : "s were";
  if (resolution.pinned && resolution.conflict) {
    return {
      tone: "warning",
      text: `Using the pinned ostrel${version}; ${others} other installation${plural} not selected.`,
    };
  }
  if (selected.contract !== "status_json") {
    return { tone: "warning", text: `Using a legacy ostrel${version}. Newer Node capabilities may be unavailable.` };
  }
  if (resolution.conflict) {
    return {
      tone: "warning",
      text: `Using ostrel${version}; ${others} older or incompatible installation${plural} skipped.`,
    };
  }
  return null;
}
