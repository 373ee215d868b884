import type { CapabilityPack } from "./types";
import type { Tone } from "./tones";

export interface Pill {
  text: string;
  tone: Tone;
}

export function packPill(pack: CapabilityPack): Pill {
  if (pack.ready) return { text: "ready", tone: "ok" };
  return { text: pack.installed ? "repair" : "missing", tone: "error" };
}

export function packDetail(pack: CapabilityPack): string {
  if (pack.ready) {
    const count = `${(pack.commands ?? []).length} commands`;
    return pack.version ? `${count} · v${pack.version}` : count;
  }
  const missing = pack.missingCommands ?? [];
  return `Missing: ${missing.length > 0 ? missing.join(", ") : "plugin executable"}`;
}

// The button a pack offers, or null: only an installable pack that is not ready has one.
export function packButton(pack: CapabilityPack): "Repair" | "Install" | null {
  if (!pack.installable || pack.ready) return null;
  return pack.installed ? "Repair" : "Install";
}

export function packBusyMarker(pack: CapabilityPack): string {
  return `pack:${pack.id}`;
}

// A list answer of another shape replaces nothing.
export function packList(value: unknown): CapabilityPack[] | null {
  return Array.isArray(value) ? (value.filter((p) => typeof p === "object" && p !== null) as CapabilityPack[]) : null;
}
