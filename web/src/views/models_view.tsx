import { Cpu, Search } from "lucide-preact";
import { filterModels, modelTag } from "../models";
import type { NodePreferences } from "../types";
import { EmptyBox, RefreshAction, ViewHeading } from "./parts";

interface ModelsViewProps {
  settings: NodePreferences;
  filter: string;
  busy: string;
  running: boolean;
  onFilter: (filter: string) => void;
  onScan: () => void;
}

export function ModelsView({ settings, filter, busy, running, onFilter, onScan }: ModelsViewProps) {
  const shown = filterModels(settings.installedModels, filter);
  return (
    <section class="view models-view">
      <ViewHeading
        title="Local models"
        line={`${settings.installedModels.length} installed`}
        action={
          <RefreshAction
            label="Scan"
            disabled={busy === "models" || running}
            spinning={busy === "models"}
            onClick={onScan}
          />
        }
      />
      <label class="search-field">
        <Search size={15} aria-hidden="true" />
        <input
          type="search"
          placeholder="Filter models"
          value={filter}
          onInput={(e) => onFilter(e.currentTarget.value)}
        />
      </label>
      {shown.length === 0 ? (
        <EmptyBox icon={<Cpu size={24} aria-hidden="true" />} text="No models found" />
      ) : (
        <ul class="model-list">
          {shown.map((id) => {
            const tag = modelTag(id, settings.models);
            return (
              <li key={id} class="model-row">
                <Cpu size={15} aria-hidden="true" />
                <span class="model-id">{id}</span>
                <span class={`model-tag ${tag}`}>{tag}</span>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
