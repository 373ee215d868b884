import {
  candidatePill,
  candidatePinned,
  candidateSourceLine,
  candidateTitle,
  kPinnedNote,
  rescanTooltip,
  selectionReason,
} from "../runtime_panel";
import type { RuntimeResolution } from "../types";
import { Pill, RefreshAction } from "./parts";

interface RuntimePanelProps {
  resolution: RuntimeResolution | null;
  running: boolean;
  busy: string;
  onRescan: () => void;
}

// The runtime executables that discovery found; the node selects one, the page only shows them.
export function RuntimePanel({ resolution, running, busy, onRescan }: RuntimePanelProps) {
  const candidates = resolution?.candidates ?? [];
  return (
    <div class="runtime-panel">
      <div class="runtime-heading">
        <div>
          <h3>ostrel runtime</h3>
          <p class="view-line runtime-reason">{selectionReason(resolution)}</p>
        </div>
        <RefreshAction
          label="Rescan"
          disabled={busy === "runtime" || running}
          spinning={busy === "runtime"}
          tooltip={rescanTooltip(running)}
          onClick={onRescan}
        />
      </div>
      {candidates.map((candidate, i) => {
        const pill = candidatePill(candidate);
        return (
          <div key={`${i}:${candidate.path}`} class={candidate.selected ? "candidate selected" : "candidate"}>
            <div class="candidate-title">
              <span>{candidateTitle(candidate)}</span>
              <Pill text={pill.text} tone={pill.tone} />
              {candidatePinned(candidate) ? <Pill text="pinned" tone="neutral" /> : null}
            </div>
            <div class="candidate-path">{candidate.path}</div>
            <div class="candidate-source">{candidateSourceLine(candidate)}</div>
          </div>
        );
      })}
      {resolution?.pinned ? <p class="pinned-note">{kPinnedNote}</p> : null}
    </div>
  );
}
