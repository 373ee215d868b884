import { describe, expect, it } from "vitest";
import { compatibleRuntime, kWait, settingsRecord, startup, useBrowser, type PageUnderTest } from "./harness";

const poll = { timeout: kWait };

async function buttonNames(view: PageUnderTest): Promise<string[]> {
  const buttons = view.page.locator(".actions button");
  const names: string[] = [];
  for (let i = 0; i < (await buttons.count()); i++) {
    const button = buttons.nth(i);
    names.push(((await button.getAttribute("title")) ?? (await button.textContent()) ?? "").trim());
  }
  return names;
}

async function allDisabled(view: PageUnderTest): Promise<boolean[]> {
  const buttons = view.page.locator(".actions button");
  const states: boolean[] = [];
  for (let i = 0; i < (await buttons.count()); i++) states.push(await buttons.nth(i).isDisabled());
  return states;
}

const draining = { running: true, phase: "draining", message: "Finishing active work; no new jobs will be claimed", accepting: false };

describe("header buttons", () => {
  const open = useBrowser();

  it.each<[string, boolean, Record<string, unknown> | null, Record<string, unknown> | null, string[]]>([
    ["stopped", false, null, null, ["Start Node"]],
    ["connecting", true, { connected: false, running: true, message: "connecting" }, null, ["Drain", "Stop after current job"]],
    ["online", true, { connected: true, running: true, message: "connected" }, null, ["Drain", "Stop after current job"]],
    ["draining", true, { connected: true, running: true, message: "connected" }, draining, ["Resume", "Stop after current job"]],
    ["draining but stopped", false, { connected: false, running: false, message: "" }, draining, ["Start Node"]],
  ])("%s", async (_name, running, status, control, names) => {
    const view = await open(startup(true, running));
    await view.untilCall("save_node_config");
    if (status) await view.emit("node:status", status);
    if (control) await view.emit("node:control-status", control);
    await expect.poll(() => buttonNames(view), poll).toEqual(names);
    expect(await allDisabled(view)).toEqual(names.map(() => false));
  });

  it("shows none while signed out, whatever the node does", async () => {
    const view = await open(startup(false, true));
    await view.emit("node:status", { connected: true, running: true, message: "connected" });
    await expect.poll(() => view.page.locator(".phase").textContent(), poll).toBe("online");
    expect(await view.page.locator(".actions").count()).toBe(0);
  });

  it.each<[string, Record<string, unknown> | null, string, string]>([
    ["Drain", null, "Drain", "drain_node"],
    ["Resume", draining, "Resume", "resume_node"],
    ["the stop button", null, "Stop after current job", "stop_node"],
  ])("%s calls its command and keeps every button disabled until it ends", async (_name, control, button, command) => {
    const view = await open(startup(true, true, { [command]: { hold: true } }));
    await view.emit("node:status", { connected: true, running: true, message: "connected" });
    if (control) await view.emit("node:control-status", control);
    await view.page.getByRole("button", { name: button }).click();
    await view.untilCall(command);
    expect((await view.invoked(command))[0].args).toBeNull();
    await expect.poll(() => allDisabled(view), poll).toEqual([true, true]);
    await view.settle(command, { error: "a failure the page does not show" });
    await expect.poll(() => allDisabled(view), poll).toEqual([false, false]);
  });

  it("Start Node sends the trimmed name, the models and the relay URL as they are", async () => {
    const view = await open(
      startup(true, false, {
        load_node_config: { result: { ...settingsRecord, deviceName: " \t ", relayUrl: "", models: ["a", "b"] } },
        start_node: { hold: true },
      }),
    );
    await view.untilCall("save_node_config");
    await view.page.getByRole("button", { name: "Start Node" }).click();
    await view.untilCall("start_node");
    expect((await view.invoked("start_node"))[0].args).toEqual({ deviceName: "ostrel node", models: ["a", "b"], relayUrl: "" });
    await expect.poll(() => allDisabled(view), poll).toEqual([true]);
    await view.settle("start_node", { error: "relay URL must use wss" });
    await expect.poll(() => allDisabled(view), poll).toEqual([false]);
  });
});

describe("the node's own statuses", () => {
  const open = useBrowser();
  const online = { connected: true, running: true, message: "online", agent_id: "agent-1", user_id: "user-1" };
  const stopping = { running: true, phase: "draining", message: "Stopping after current work", accepting: false };
  const stopped = { running: false, phase: "stopped", message: "stopped", accepting: false };

  it("a relaunched page shows the node online from the statuses sent before it listened", async () => {
    const resume = { running: true, phase: "idle", message: "Waiting for work", accepting: true };
    const view = await open({
      ...startup(true, true),
      last: { "node:status": online, "node:control-status": resume },
    });
    await expect.poll(() => view.page.locator(".phase").textContent(), poll).toBe("online");
    expect(await view.page.locator(".status-mark").getAttribute("class")).toBe("status-mark online");
    await view.untilCall("save_node_config");
    await expect.poll(() => buttonNames(view), poll).toEqual(["Drain", "Stop after current job"]);
    await view.screenshot("relaunched-online");
  });

  it("a stop that completes shows a stopped node, not the drain that began it", async () => {
    const view = await open(startup(true, true, { stop_node: { hold: true } }));
    await view.emit("node:status", online);
    await view.page.getByRole("button", { name: "Stop after current job" }).click();
    await view.untilCall("stop_node");
    await view.emit("node:control-status", stopping);
    await expect.poll(() => view.page.locator(".phase").textContent(), poll).toBe("draining");
    expect(await view.page.getByText("Recent account work survives Node restarts · Stopping after current work").count()).toBe(1);

    // The session ends: the node's stopped status, then the stop's end; the command returns.
    await view.emit("node:status", { connected: false, running: false, message: "stopped" });
    await view.emit("node:control-status", stopped);
    await view.settle("stop_node", { result: null });
    await expect.poll(() => view.page.locator(".phase").textContent(), poll).toBe("stopped");
    expect(await view.page.locator(".status-mark").getAttribute("class")).toBe("status-mark offline");
    await expect.poll(() => buttonNames(view), poll).toEqual(["Start Node"]);
    expect(await allDisabled(view)).toEqual([false]);
    expect(await view.page.getByText("Recent account work survives Node restarts · stopped").count()).toBe(1);
    await view.screenshot("stopped");
  });
});

describe("runtime notice", () => {
  const open = useBrowser();
  const legacy = {
    ...compatibleRuntime,
    candidates: [{ ...compatibleRuntime.candidates[0], contract: "legacy", version: "0.9.1" }],
  };

  it("sits between the header and the main area and offers the runtime review while signed in", async () => {
    const view = await open(startup(true, false, { inspect_runtime_binaries: { result: legacy } }));
    const banner = view.page.getByRole("status");
    await banner.waitFor();
    expect(await banner.textContent()).toBe(
      "Using a legacy ostrel 0.9.1. Newer Node capabilities may be unavailable.Review runtimes",
    );
    expect(await banner.getAttribute("class")).toBe("notice warning");
    expect(await view.page.locator(".node-views").getAttribute("data-tab")).toBe("activity");
    await view.page.getByRole("button", { name: "Review runtimes" }).click();
    await expect.poll(() => view.page.locator(".node-views").getAttribute("data-tab"), poll).toBe("settings");
    const order = await view.page.evaluate(() =>
      [...document.querySelectorAll(".shell > *")].map((e) => e.className.split(" ")[0]),
    );
    expect(order).toEqual(["topbar", "notice", "main-area"]);
  });

  it.each<[string, boolean]>([
    ["signed in", true],
    ["signed out", false],
  ])("leaves the page without a scroll bar while it shows, %s", async (_name, signedIn) => {
    const view = await open(startup(signedIn, false, { inspect_runtime_binaries: { result: legacy } }));
    await view.page.getByRole("status").waitFor();
    await view.untilCall("save_node_config");
    const sizes = await view.page.evaluate(() => ({
      page: document.documentElement.scrollHeight,
      window: window.innerHeight,
    }));
    expect(sizes.page).toBe(sizes.window);
    await view.screenshot(signedIn ? "runtime-notice" : "runtime-notice-signed-out");
  });

  it("has no review button while signed out and shows the error tone", async () => {
    const none = { ...compatibleRuntime, candidates: [] };
    const view = await open(startup(false, false, { inspect_runtime_binaries: { result: none } }));
    const banner = view.page.getByRole("status");
    await banner.waitFor();
    expect(await banner.textContent()).toBe("No usable ostrel runtime was found. Node capabilities are unavailable.");
    expect(await banner.getAttribute("class")).toBe("notice error");
    expect(await view.page.getByRole("button", { name: "Review runtimes" }).count()).toBe(0);
  });

  it("is absent for a compatible runtime and while the runtime is unknown", async () => {
    const view = await open(startup(true, false));
    await view.untilCall("save_node_config");
    expect(await view.page.getByRole("status").count()).toBe(0);
    const unknown = await open(startup(true, false, { inspect_runtime_binaries: { error: "scan failed" } }));
    await unknown.untilCall("save_node_config");
    expect(await unknown.page.getByRole("status").count()).toBe(0);
  });
});
