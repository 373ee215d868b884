import type { ComponentChildren } from "preact";
import { LoaderCircle, RefreshCw } from "lucide-preact";
import type { Tone } from "../tones";

// Pieces every view shares: the heading row, its compact action, pills and the empty box.

interface HeadingProps {
  title: string;
  line: string;
  action?: ComponentChildren;
}

export function ViewHeading({ title, line, action }: HeadingProps) {
  return (
    <div class="view-heading">
      <div>
        <h2>{title}</h2>
        <p class="view-line">{line}</p>
      </div>
      {action ?? null}
    </div>
  );
}

interface RefreshActionProps {
  label: string;
  disabled: boolean;
  spinning?: boolean;
  tooltip?: string;
  onClick: () => void;
}

// A compact button with the refresh arrows, which spin while its call runs.
export function RefreshAction({ label, disabled, spinning = false, tooltip, onClick }: RefreshActionProps) {
  return (
    <button type="button" class="button compact" title={tooltip} disabled={disabled} onClick={onClick}>
      <RefreshCw size={14} class={spinning ? "spin" : undefined} aria-hidden="true" />
      {label}
    </button>
  );
}

export function Pill({ text, tone }: { text: string; tone: Tone }) {
  return <span class={`pill ${tone}`}>{text}</span>;
}

export function EmptyBox({ icon, text }: { icon: ComponentChildren; text: string }) {
  return (
    <div class="empty-box">
      {icon}
      <span>{text}</span>
    </div>
  );
}

export function Spinner({ size }: { size: number }) {
  return <LoaderCircle size={size} class="spin" aria-hidden="true" />;
}
