import { describe, expect, it } from "vitest";
import { diagnostics, kWait, showTab, startup, useBrowser, type PageUnderTest } from "./harness";

const poll = { timeout: kWait };
const now = () => Math.floor(Date.now() / 1000);

async function cards(view: PageUnderTest) {
  return view.page.locator(".activity-card").evaluateAll((list) =>
    list.map((card) => ({
      id: card.getAttribute("data-id"),
      badge: card.querySelector(".source-badge")?.textContent,
      pill: card.querySelector(".pill")?.textContent,
      tone: card.querySelector(".pill")?.className,
      when: card.querySelector(".when")?.textContent,
      title: card.querySelector(".card-title")?.textContent,
      subtitle: card.querySelector(".card-subtitle")?.textContent,
      detail: card.querySelector(".detail-pair")?.textContent ?? null,
      error: card.querySelector(".card-error")?.textContent ?? null,
    })),
  );
}

describe("activity view", () => {
  const open = useBrowser();

  it("shows the relay's entries newest first with status tones, relative times, model and error", async () => {
    const t = now();
    const items = [
      { id: "c", title: "Untimed", subtitle: "ocr", status: "uploading", model: null, error: null, updatedAt: 0 },
      { id: "b", title: "Song", subtitle: "music", status: "cancelled", model: null, error: "canceled by the relay", updatedAt: t - 7300 },
      { id: "a", title: "Portrait of a fox", subtitle: "image", status: "DONE", model: "flux-schnell", error: null, updatedAt: t - 600 },
      { id: "d", title: "Clip", subtitle: "video", status: "Running", model: "wan-2", error: null, updatedAt: t - 90 },
    ];
    const view = await open(startup(true, true, { list_relay_activity: { result: items }, list_capability_packs: { result: [] } }));
    await view.page.getByRole("heading", { name: "Relay activity" }).waitFor();
    expect(await view.page.locator(".view-line").textContent()).toBe("Recent account work survives Node restarts · stopped");
    await expect.poll(() => view.page.locator(".activity-card").count(), poll).toBe(4);
    expect(await cards(view)).toEqual([
      { id: "d", badge: "relay", pill: "Running", tone: "pill warn", when: "1m ago", title: "Clip", subtitle: "video", detail: "Runtimewan-2", error: null },
      { id: "a", badge: "relay", pill: "DONE", tone: "pill ok", when: "10m ago", title: "Portrait of a fox", subtitle: "image", detail: "Runtimeflux-schnell", error: null },
      { id: "b", badge: "relay", pill: "cancelled", tone: "pill error", when: "2h ago", title: "Song", subtitle: "music", detail: null, error: "canceled by the relay" },
      { id: "c", badge: "relay", pill: "uploading", tone: "pill neutral", when: "now", title: "Untimed", subtitle: "ocr", detail: null, error: null },
    ]);

    await view.emit("node:control-status", { running: true, phase: "idle", message: "Waiting for work", accepting: true });
    await expect
      .poll(() => view.page.locator(".view-line").textContent(), poll)
      .toBe("Recent account work survives Node restarts · Waiting for work");
    await view.screenshot("activity");
  });

  it("merges a job event and a refresh into the list; the relay's error text stays", async () => {
    const t = now();
    const view = await open(
      startup(true, false, {
        list_relay_activity: { result: [{ id: "relay:j1", title: "A fox", subtitle: "image", status: "failed", model: "flux", error: "out of memory", updatedAt: t - 100 }] },
        list_capability_packs: { result: [] },
      }),
    );
    await expect.poll(() => view.page.locator(".activity-card").count(), poll).toBe(1);
    await view.emit("node:job", { job_id: "j1", kind: "image", state: "started", prompt: "A red fox" });
    await expect.poll(async () => (await cards(view))[0].pill, poll).toBe("started");
    expect((await cards(view))[0]).toMatchObject({ title: "A red fox", when: "0s ago", detail: null, error: "out of memory", tone: "pill warn" });

    // "Refresh" merges the relay's list again: for one id the latest merge wins, field by field.
    const refresh = view.page.getByRole("button", { name: "Refresh" });
    expect(await refresh.isDisabled()).toBe(false);
    await refresh.click();
    await view.untilCall("list_relay_activity", 2);
    await expect.poll(async () => (await cards(view))[0].pill, poll).toBe("failed");
    expect((await cards(view))[0]).toMatchObject({ title: "A fox", detail: "Runtimeflux", error: "out of memory" });
  });

  it("shows the empty box without entries", async () => {
    const view = await open(startup(true, false, { list_relay_activity: { result: [] }, list_capability_packs: { result: [] } }));
    await view.untilCall("list_relay_activity");
    await view.page.locator(".empty-box").waitFor();
    expect(await view.page.locator(".empty-box").textContent()).toBe("No recent work");
    expect(await view.page.locator(".empty-box svg").count()).toBe(1);
  });

  it("logs one warning with the first failure of the sign-in fetches", async () => {
    const view = await open(
      startup(true, false, { list_relay_activity: { hold: true }, list_capability_packs: { hold: true } }),
    );
    await view.untilCall("list_capability_packs");
    await view.settle("list_capability_packs", { error: "plugin registry unreadable" });
    await view.settle("list_relay_activity", { error: "Relay activity request failed (502)" });
    await view.untilCall("save_node_config");
    expect(await diagnostics(view)).toBe("warning: plugin registry unreadable");
  });

  it("keeps the tab bar's four tabs in order and changes only by a click", async () => {
    const view = await open(startup(true, false, { list_relay_activity: { result: [] }, list_capability_packs: { result: [] } }));
    const tabs = view.page.getByRole("tablist", { name: "Node views" }).getByRole("tab");
    expect(await tabs.allTextContents()).toEqual(["Activity", "Capabilities", "Models", "Settings"]);
    expect(await view.page.getByRole("tab", { name: "Activity" }).getAttribute("aria-selected")).toBe("true");
    await showTab(view, "Models");
    expect(await view.page.getByRole("tab", { name: "Models" }).getAttribute("class")).toBe("tab current");
    await view.page.setViewportSize({ width: 760, height: 760 });
    expect(await view.page.locator(".tab-label").first().isVisible()).toBe(false);
    await view.page.setViewportSize({ width: 920, height: 760 });
  });
});

describe("activity poll", () => {
  const open = useBrowser({ clock: true });
  const authStart = {
    device_code: "dev-1",
    user_code: "ABCD-EFGH",
    verification_uri: "https://accounts.ostrel.example/device",
    verification_uri_complete: null,
    interval: 5,
    expires_in: 900,
  };

  it("runs every 15 s from sign-in until sign-out, its failures ignored", async () => {
    const view = await open(
      startup(false, false, {
        device_auth_start: { result: authStart },
        device_auth_poll: { hold: true },
        start_node: { result: null },
        list_relay_activity: { error: "relay unreachable" },
        list_capability_packs: { result: [] },
        sign_out: { result: null },
      }),
    );
    await view.page.getByRole("heading", { name: "Sign in to this Node" }).waitFor();
    await view.page.clock.runFor(46_000);
    expect(await view.invoked("list_relay_activity")).toHaveLength(0);

    await view.page.getByRole("button", { name: "Sign in with pellmark" }).click();
    await view.settle("device_auth_poll", { result: null });
    await view.untilCall("list_relay_activity");
    expect(await view.invoked("list_capability_packs")).toHaveLength(1);
    await view.page.clock.runFor(13_000);
    expect(await view.invoked("list_relay_activity")).toHaveLength(1);
    await view.page.clock.runFor(2_000);
    await view.untilCall("list_relay_activity", 2);
    await view.page.clock.runFor(15_000);
    await view.untilCall("list_relay_activity", 3);
    // Only the sign-in fetch's failure is logged, and only once.
    expect(await diagnostics(view)).toBe("warning: relay unreachable");

    await view.page.getByRole("button", { name: "Sign out" }).click();
    await view.page.getByRole("heading", { name: "Sign in to this Node" }).waitFor();
    await view.page.clock.runFor(61_000);
    expect(await view.invoked("list_relay_activity")).toHaveLength(3);
    expect(await view.invoked("list_capability_packs")).toHaveLength(1);
  });
});
