import type { ActivityEntry } from "./types";

export const kActivityCap = 80;

// Lays each incoming entry over the listed one with its id (every member it carries wins, also an
// empty one), appends new ids, sorts newest first (stable, so equal times keep that order) and keeps
// the newest 80.
export function mergeActivity(current: readonly ActivityEntry[], incoming: readonly ActivityEntry[]): ActivityEntry[] {
  const merged = current.map((entry) => ({ ...entry }));
  const index = new Map<string, number>();
  merged.forEach((entry, i) => index.set(entry.id, i));
  for (const entry of incoming) {
    const at = index.get(entry.id);
    if (at === undefined) {
      index.set(entry.id, merged.length);
      merged.push({ ...entry });
    } else {
      merged[at] = { ...merged[at], ...entry };
    }
  }
  merged.sort((a, b) => b.updatedAt - a.updatedAt);
  return merged.slice(0, kActivityCap);
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// The entry a "node:job" event stands for. It always carries `model` (null when the event has none),
// so an event without a model clears the one shown; it never carries `error`, so a relay error stays.
export function jobActivityEntry(payload: unknown, nowSeconds: number): ActivityEntry | null {
  if (typeof payload !== "object" || payload === null) return null;
  const job = payload as Record<string, unknown>;
  const jobId = text(job.job_id);
  if (jobId === "") return null;
  const kind = text(job.kind);
  const prompt = text(job.prompt);
  const model = text(job.model);
  return {
    id: `relay:${jobId}`,
    title: prompt || kind || "Relay job",
    subtitle: kind || "relay",
    status: text(job.state),
    model: model === "" ? null : model,
    updatedAt: nowSeconds,
  };
}

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

function optionalText(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

// The relay's activity list as entries: each item carries every member, `model` and `error` as null
// when it has none, so the relay's latest word replaces what is listed. An answer that is not a list
// yields null; items without an id are skipped.
export function relayActivityEntries(value: unknown): ActivityEntry[] | null {
  if (!Array.isArray(value)) return null;
  const entries: ActivityEntry[] = [];
  for (const item of value) {
    if (typeof item !== "object" || item === null) continue;
    const r = item as Record<string, unknown>;
    const id = text(r.id);
    if (id === "") continue;
    entries.push({
      id,
      title: text(r.title),
      subtitle: text(r.subtitle),
      status: text(r.status),
      model: optionalText(r.model),
      error: optionalText(r.error),
      updatedAt: typeof r.updatedAt === "number" && Number.isFinite(r.updatedAt) ? r.updatedAt : 0,
    });
  }
  return entries;
}
