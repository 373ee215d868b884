// How long ago an activity entry changed, from its Unix time in seconds; worked out on every draw.
export function relativeTime(updatedAt: number | null | undefined, nowSeconds: number): string {
  if (!updatedAt) return "now";
  const d = Math.max(0, Math.floor(nowSeconds - updatedAt));
  if (d < 60) return `${d}s ago`;
  if (d < 3600) return `${Math.floor(d / 60)}m ago`;
  return `${Math.floor(d / 3600)}h ago`;
}
