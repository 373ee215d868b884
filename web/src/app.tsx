import type { ComponentChildren } from "preact";

export type StatusMark = "online" | "connecting" | "draining" | "offline";

interface FrameProps {
  mark: StatusMark;
  phaseText: string;
  actions?: ComponentChildren;
  notice?: ComponentChildren;
  children?: ComponentChildren;
}

// The page frame: header (status mark, heading, phase text, actions), an optional notice, one main area.
export function Frame({ mark, phaseText, actions, notice, children }: FrameProps) {
  return (
    <div class="shell">
      <header class="topbar">
        <div class="identity">
          <span class={`status-mark ${mark}`} aria-hidden="true" />
          <div>
            <h1>ostrel Node</h1>
            <p class="phase">{phaseText}</p>
          </div>
        </div>
        {actions ? <div class="actions">{actions}</div> : null}
      </header>
      {notice}
      <main class="main-area">{children}</main>
    </div>
  );
}

export function App() {
  return <Frame mark="offline" phaseText="stopped" />;
}
