import { ChevronDown, LogOut } from "lucide-preact";
import { useState } from "preact/hooks";
import type { NodePreferences, RuntimeResolution } from "../types";
import { ViewHeading } from "./parts";
import { RuntimePanel } from "./runtime_panel";

interface SettingsViewProps {
  settings: NodePreferences;
  resolution: RuntimeResolution | null;
  running: boolean;
  busy: string;
  snapshot: string[];
  onEdit: (change: Partial<NodePreferences>) => void;
  onLaunchAtLogin: (wanted: boolean) => void;
  onRescan: () => void;
  onSignOut: () => void;
  onSnapshot: () => void;
}

export function SettingsView(props: SettingsViewProps) {
  const { settings, running, busy, snapshot, onEdit } = props;
  // Built afresh each time the tab is shown, so the section starts closed.
  const [open, setOpen] = useState(false);
  const toggle = () => {
    if (!open) props.onSnapshot();
    setOpen(!open);
  };
  return (
    <section class="view settings-view">
      <ViewHeading title="Node settings" line="One Relay connection for all work" />
      <RuntimePanel resolution={props.resolution} running={running} busy={busy} onRescan={props.onRescan} />
      <div class="fields">
        <div class="field">
          <label for="device-name">Device name</label>
          <input
            id="device-name"
            type="text"
            placeholder="this machine"
            value={settings.deviceName}
            disabled={running}
            onInput={(e) => onEdit({ deviceName: e.currentTarget.value })}
          />
        </div>
        <div class="field">
          <label for="relay-url">Relay URL</label>
          <input
            id="relay-url"
            type="text"
            spellcheck={false}
            value={settings.relayUrl}
            disabled={running}
            onInput={(e) => onEdit({ relayUrl: e.currentTarget.value })}
          />
        </div>
        <div class="field">
          <span class="field-label" />
          <label class="check">
            <input
              type="checkbox"
              checked={settings.launchAtLogin}
              onChange={(e) => props.onLaunchAtLogin(e.currentTarget.checked)}
            />
            Launch Node at login
          </label>
        </div>
      </div>
      <div class="sign-out-row">
        <button type="button" class="button" disabled={busy !== ""} onClick={props.onSignOut}>
          <LogOut size={15} aria-hidden="true" />
          {running ? "Cancel work and sign out" : "Sign out"}
        </button>
      </div>
      <div class={open ? "diagnostics open" : "diagnostics"}>
        <button type="button" class="diagnostics-toggle" aria-expanded={open} onClick={toggle}>
          <ChevronDown size={15} class="chevron" aria-hidden="true" />
          Diagnostics
        </button>
        {open ? (
          <div class="diagnostics-box">{snapshot.length > 0 ? snapshot.join("\n") : "No diagnostics"}</div>
        ) : null}
      </div>
    </section>
  );
}
