import { Activity, Server } from "lucide-preact";
import { relativeTime } from "../relative_time";
import { statusTone } from "../tones";
import type { ActivityEntry } from "../types";
import { EmptyBox, Pill, RefreshAction, ViewHeading } from "./parts";

interface ActivityViewProps {
  entries: ActivityEntry[];
  controlMessage: string;
  busy: string;
  nowSeconds: number;
  onRefresh: () => void;
}

export function ActivityView({ entries, controlMessage, busy, nowSeconds, onRefresh }: ActivityViewProps) {
  return (
    <section class="view activity-view">
      <ViewHeading
        title="Relay activity"
        line={`Recent account work survives Node restarts · ${controlMessage}`}
        action={<RefreshAction label="Refresh" disabled={busy !== ""} onClick={onRefresh} />}
      />
      {entries.length === 0 ? (
        <EmptyBox icon={<Activity size={24} aria-hidden="true" />} text="No recent work" />
      ) : (
        <div class="cards">
          {entries.map((entry) => (
            <article key={entry.id} class="card activity-card" data-id={entry.id}>
              <div class="card-top">
                <span class="source-badge">
                  <Server size={12} aria-hidden="true" />
                  relay
                </span>
                <Pill text={entry.status} tone={statusTone(entry.status)} />
                <span class="when">{relativeTime(entry.updatedAt, nowSeconds)}</span>
              </div>
              <div class="card-title">{entry.title}</div>
              <div class="card-subtitle">{entry.subtitle}</div>
              {entry.model ? (
                <div class="detail-pair">
                  <span class="detail-key">Runtime</span>
                  <span class="detail-value">{entry.model}</span>
                </div>
              ) : null}
              {entry.error ? <div class="card-error">{entry.error}</div> : null}
            </article>
          ))}
        </div>
      )}
    </section>
  );
}
