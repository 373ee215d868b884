import type { ModelDiscovery, NodePreferences } from "./types";

// The installed ids, in stored order, that contain the trimmed filter in any letter case.
export function filterModels(installed: readonly string[], filter: string): string[] {
  const wanted = filter.trim().toLowerCase();
  return installed.filter((id) => id.toLowerCase().includes(wanted));
}

export function modelTag(id: string, offered: readonly string[]): "ready" | "local" {
  return offered.includes(id) ? "ready" : "local";
}

function texts(value: unknown): string[] | null {
  return Array.isArray(value) && value.every((v) => typeof v === "string") ? (value as string[]) : null;
}

// A scan replaces what the node offers and what is installed; an answer of another shape changes nothing.
export function settingsAfterScan(settings: NodePreferences, found: unknown): NodePreferences | null {
  if (typeof found !== "object" || found === null) return null;
  const discovery = found as Partial<ModelDiscovery>;
  const models = texts(discovery.capabilityModels);
  const installedModels = texts(discovery.installedModels);
  if (!models || !installedModels) return null;
  return { ...settings, models: [...models], installedModels: [...installedModels] };
}
