import { describe, expect, it } from "vitest";
import { jobActivityEntry, kActivityCap, mergeActivity, relayActivityEntries } from "../src/activity";
import type { ActivityEntry } from "../src/types";

function entry(id: string, updatedAt: number, over: Partial<ActivityEntry> = {}): ActivityEntry {
  return { id, title: `title ${id}`, subtitle: "image", status: "running", model: null, error: null, updatedAt, ...over };
}

describe("job events as activity entries", () => {
  it.each<[string, Record<string, unknown>, Partial<ActivityEntry>]>([
    [
      "full event",
      { job_id: "j1", kind: "image", state: "running", prompt: "a red fox", model: "flux" },
      { id: "relay:j1", title: "a red fox", subtitle: "image", status: "running", model: "flux" },
    ],
    [
      "no prompt: the kind",
      { job_id: "j2", kind: "music", state: "queued" },
      { id: "relay:j2", title: "music", subtitle: "music", status: "queued", model: null },
    ],
    [
      "empty prompt and model",
      { job_id: "j3", kind: "video", state: "done", prompt: "", model: "" },
      { id: "relay:j3", title: "video", subtitle: "video", status: "done", model: null },
    ],
    [
      "no prompt and no kind",
      { job_id: "j4", state: "failed" },
      { id: "relay:j4", title: "Relay job", subtitle: "relay", status: "failed", model: null },
    ],
  ])("%s", (_name, payload, expected) => {
    const made = jobActivityEntry(payload, 1700000000);
    expect(made).toEqual({ ...expected, updatedAt: 1700000000 });
    expect(made).not.toHaveProperty("error");
    expect(made).toHaveProperty("model");
  });

  it("ignores a payload without a job id", () => {
    expect(jobActivityEntry({ kind: "image" }, 1)).toBeNull();
    expect(jobActivityEntry("job", 1)).toBeNull();
  });
});

describe("activity merge", () => {
  it("lays a job event over the listed entry, keeps its error and moves it to the top", () => {
    const list = [entry("relay:a", 300), entry("relay:b", 200, { model: "flux", error: "out of memory" })];
    const job = jobActivityEntry({ job_id: "b", kind: "image", state: "failed", prompt: "a fox" }, 400)!;
    const merged = mergeActivity(list, [job]);
    expect(merged.map((e) => e.id)).toEqual(["relay:b", "relay:a"]);
    expect(merged[0]).toEqual({
      id: "relay:b",
      title: "a fox",
      subtitle: "image",
      status: "failed",
      model: null,
      error: "out of memory",
      updatedAt: 400,
    });
  });

  it("replaces a field that the incoming entry carries empty", () => {
    const merged = mergeActivity([entry("x", 1, { error: "boom", title: "old" })], [entry("x", 1, { error: null, title: "" })]);
    expect(merged[0].error).toBeNull();
    expect(merged[0].title).toBe("");
  });

  it("appends new ids after the present ones and sorts newest first, equal times in that order", () => {
    const list = [entry("a", 10), entry("b", 10)];
    const merged = mergeActivity(list, [entry("c", 10), entry("d", 20), entry("a", 10, { status: "done" })]);
    expect(merged.map((e) => e.id)).toEqual(["d", "a", "b", "c"]);
    expect(merged[1].status).toBe("done");
  });

  it("does not change the list it was given", () => {
    const list = [entry("a", 1)];
    mergeActivity(list, [entry("a", 2, { status: "done" })]);
    expect(list).toEqual([entry("a", 1)]);
  });

  it("keeps the newest 80: the 81st distinct entry drops the oldest", () => {
    let list: ActivityEntry[] = [];
    for (let i = 1; i <= kActivityCap; i++) list = mergeActivity(list, [entry(`e${i}`, i)]);
    expect(list).toHaveLength(80);
    list = mergeActivity(list, [entry("e81", 81)]);
    expect(list).toHaveLength(80);
    expect(list[0].id).toBe("e81");
    expect(list.map((e) => e.id)).not.toContain("e1");
    expect(list[79].id).toBe("e2");
  });

  it("drops an incoming entry older than the 80 listed", () => {
    const list = Array.from({ length: 80 }, (_, i) => entry(`n${i}`, 100 + i));
    const merged = mergeActivity(list, [entry("old", 5)]);
    expect(merged).toHaveLength(80);
    expect(merged.map((e) => e.id)).not.toContain("old");
  });
});

describe("relay activity items as entries", () => {
  it("keeps every member, model and error as null when absent", () => {
    const items = [
      { id: "a", title: "Portrait", subtitle: "image", status: "done", model: "flux", error: null, updatedAt: 10 },
      { id: "b", title: "Song", subtitle: "music", status: "failed", error: "out of memory", updatedAt: 9 },
      { title: "no id" },
      7,
    ];
    expect(relayActivityEntries(items)).toEqual([
      { id: "a", title: "Portrait", subtitle: "image", status: "done", model: "flux", error: null, updatedAt: 10 },
      { id: "b", title: "Song", subtitle: "music", status: "failed", model: null, error: "out of memory", updatedAt: 9 },
    ]);
    expect(relayActivityEntries({ items })).toBeNull();
  });

  it("lays the relay's error over an entry from a job event", () => {
    const fromEvent = jobActivityEntry({ job_id: "j1", kind: "image", state: "running" }, 100)!;
    const fromRelay = relayActivityEntries([
      { id: "relay:j1", title: "Portrait", subtitle: "image", status: "failed", model: null, error: "boom", updatedAt: 120 },
    ])!;
    expect(mergeActivity([fromEvent], fromRelay)).toEqual([
      { id: "relay:j1", title: "Portrait", subtitle: "image", status: "failed", model: null, error: "boom", updatedAt: 120 },
    ]);
  });
});
