import type { LogLine } from "./types";

export const kLogCap = 120;

export function appendLog(log: readonly LogLine[], line: LogLine): LogLine[] {
  const next = [...log, line];
  return next.length > kLogCap ? next.slice(next.length - kLogCap) : next;
}

// A "node:log" payload as a log line, exactly as carried; null for a payload of another shape.
export function logLineFromEvent(payload: unknown): LogLine | null {
  if (typeof payload !== "object" || payload === null) return null;
  const { level, message } = payload as Record<string, unknown>;
  if (typeof level !== "string" || typeof message !== "string") return null;
  return { level, message };
}
