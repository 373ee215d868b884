import { Blocks } from "lucide-preact";
import { packBusyMarker, packButton, packDetail, packPill } from "../capabilities";
import type { CapabilityPack } from "../types";
import { EmptyBox, Pill, RefreshAction, Spinner, ViewHeading } from "./parts";

interface CapabilitiesViewProps {
  packs: CapabilityPack[];
  busy: string;
  onScan: () => void;
  onInstall: (pack: CapabilityPack) => void;
}

export function CapabilitiesView({ packs, busy, onScan, onInstall }: CapabilitiesViewProps) {
  return (
    <section class="view capabilities-view">
      <ViewHeading
        title="Production capabilities"
        line="Every Fablet workflow uses this Node through Relay"
        action={<RefreshAction label="Scan" disabled={busy !== ""} onClick={onScan} />}
      />
      {packs.length === 0 ? (
        <EmptyBox icon={<Blocks size={24} aria-hidden="true" />} text="Scan to inspect capabilities" />
      ) : (
        <div class="cards">
          {packs.map((pack) => {
            const pill = packPill(pack);
            const button = packButton(pack);
            return (
              <article key={pack.id} class="card pack-card" data-id={pack.id}>
                <div class="pack-body">
                  <div class="pack-title">
                    <span>{pack.title}</span>
                    <Pill text={pill.text} tone={pill.tone} />
                  </div>
                  <p class="pack-description">{pack.description}</p>
                  <p class="pack-detail">{packDetail(pack)}</p>
                </div>
                {button ? (
                  <button type="button" class="button compact" disabled={busy !== ""} onClick={() => onInstall(pack)}>
                    {busy === packBusyMarker(pack) ? <Spinner size={14} /> : <Blocks size={14} aria-hidden="true" />}
                    {button}
                  </button>
                ) : null}
              </article>
            );
          })}
        </div>
      )}
    </section>
  );
}
