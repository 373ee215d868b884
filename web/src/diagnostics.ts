import type { LogLine } from "./types";

// What the Diagnostics section shows: the page log as it is when the section opens.
export function diagnosticsSnapshot(log: readonly LogLine[]): string[] {
  return log.map((line) => `${line.level}: ${line.message}`);
}
