import type { ComponentChildren } from "preact";
import { Pause, Play, Square } from "lucide-preact";
import type { HeaderAction } from "../phase";

interface ButtonLook {
  label?: string;
  tooltip?: string;
  className: string;
  icon: ComponentChildren;
}

const kLooks: Record<HeaderAction, ButtonLook> = {
  resume: { label: "Resume", className: "button", icon: <Play size={15} aria-hidden="true" /> },
  drain: { label: "Drain", className: "button", icon: <Pause size={15} aria-hidden="true" /> },
  start: {
    label: "Start Node",
    className: "button primary",
    icon: <Play size={15} fill="currentColor" aria-hidden="true" />,
  },
  stop: {
    tooltip: "Stop after current job",
    className: "button stop",
    icon: <Square size={14} fill="currentColor" aria-hidden="true" />,
  },
};

interface HeaderActionsProps {
  actions: HeaderAction[];
  busy: string;
  onAction: (action: HeaderAction) => void;
}

// The header's node controls; all of them wait while any page action runs.
export function HeaderActions({ actions, busy, onAction }: HeaderActionsProps) {
  return (
    <>
      {actions.map((action) => {
        const look = kLooks[action];
        return (
          <button
            key={action}
            type="button"
            class={look.className}
            title={look.tooltip}
            aria-label={look.tooltip}
            disabled={busy !== ""}
            onClick={() => onAction(action)}
          >
            {look.icon}
            {look.label}
          </button>
        );
      })}
    </>
  );
}
