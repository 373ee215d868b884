import type { RuntimeCandidate, RuntimeResolution } from "./types";
import type { Pill } from "./capabilities";

export const kPinSource = "OSTREL_BIN pin";
export const kPinnedNote = "OSTREL_BIN is authoritative. The Node reports conflicts but will not override your pin.";

export function selectionReason(resolution: RuntimeResolution | null): string {
  return resolution?.selectionReason ? resolution.selectionReason : "Inspecting installed runtimes…";
}

export function rescanTooltip(running: boolean): string {
  return running ? "Stop Node before changing runtime selection" : "Rescan installed runtimes";
}

export function candidateTitle(candidate: RuntimeCandidate): string {
  return candidate.version ? `ostrel ${candidate.version}` : "ostrel · version unknown";
}

const kContractLabels: Record<string, string> = { status_json: "compatible", legacy: "legacy" };

// The pill's tone follows the contract alone, also for the selected candidate.
export function candidatePill(candidate: RuntimeCandidate): Pill {
  const tone = candidate.contract === "status_json" ? "ok" : candidate.contract === "legacy" ? "warn" : "error";
  const label = Object.prototype.hasOwnProperty.call(kContractLabels, candidate.contract)
    ? kContractLabels[candidate.contract]
    : "unavailable";
  return { text: candidate.selected ? "selected" : label, tone };
}

export function candidatePinned(candidate: RuntimeCandidate): boolean {
  return candidate.source === kPinSource;
}

export function candidateSourceLine(candidate: RuntimeCandidate): string {
  let line = candidate.source;
  const features = candidate.features ?? [];
  if (features.length > 0) line += ` · ${features.join(", ")}`;
  if (candidate.reason) line += ` · ${candidate.reason}`;
  return line;
}
