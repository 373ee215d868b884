import { describe, expect, it } from "vitest";
import { compatibleRuntime, kWait, settingsRecord, startup, useBrowser } from "./harness";

const poll = { timeout: kWait };

describe("page start", () => {
  const open = useBrowser();

  it("subscribes to the four events, issues the four calls at once, then saves the loaded settings back once", async () => {
    const scenario = startup(true, true, {
      load_node_config: { hold: true },
      node_running: { hold: true },
      auth_status: { hold: true },
      inspect_runtime_binaries: { hold: true },
      "autostart.isEnabled": { result: true },
    });
    const view = await open(scenario);
    await view.untilCall("inspect_runtime_binaries");
    const early = await view.calls();
    expect(early.map((c) => [c.kind, c.name, c.args])).toEqual([
      ["listen", "node:status", null],
      ["listen", "node:control-status", null],
      ["listen", "node:job", null],
      ["listen", "node:log", null],
      ["invoke", "load_node_config", null],
      ["invoke", "node_running", null],
      ["invoke", "auth_status", null],
      ["invoke", "inspect_runtime_binaries", { refresh: false }],
    ]);

    // Nothing is saved and launch at login is not asked before the settings arrive.
    await view.settle("auth_status", { result: { signed_in: true } });
    await view.settle("node_running", { result: false });
    await view.settle("inspect_runtime_binaries", { result: compatibleRuntime });
    await view.page.getByRole("button", { name: "Start Node" }).waitFor();
    expect((await view.calls()).map((c) => c.name)).not.toContain("autostart.isEnabled");

    await view.settle("load_node_config", { result: settingsRecord });
    await view.untilCall("save_node_config");
    const calls = await view.calls();
    const asked = calls.find((c) => c.name === "autostart.isEnabled")!;
    const saved = calls.filter((c) => c.name === "save_node_config");
    expect(saved).toHaveLength(1);
    // The system's launch-at-login answer overwrites the loaded value in what is saved back.
    expect(saved[0].args).toEqual({ config: { ...settingsRecord, launchAtLogin: true } });
    expect(saved[0].at - asked.at).toBeGreaterThanOrEqual(240);

    await view.page.waitForTimeout(600);
    expect(await view.invoked("save_node_config")).toHaveLength(1);
  });

  it("keeps the loaded launch-at-login value when the query fails", async () => {
    const view = await open(
      startup(true, false, {
        load_node_config: { result: { ...settingsRecord, launchAtLogin: true } },
        "autostart.isEnabled": { error: "autostart service unavailable" },
      }),
    );
    await view.untilCall("save_node_config");
    const [saved] = await view.invoked("save_node_config");
    expect(saved.args).toEqual({ config: { ...settingsRecord, launchAtLogin: true } });
  });

  it.each<[string, Record<string, unknown>]>([
    ["the load fails", { error: "settings file is not valid JSON" }],
    ["the load yields no record", { result: null }],
  ])("never saves when %s", async (_name, load) => {
    const view = await open(startup(true, false, { load_node_config: load }));
    await view.page.getByRole("button", { name: "Start Node" }).waitFor();
    await view.page.waitForTimeout(800);
    const names = (await view.calls()).map((c) => c.name);
    expect(names).not.toContain("save_node_config");
    expect(names).not.toContain("autostart.isEnabled");
  });

  it("shows the signed-out view when the sign-in check fails", async () => {
    const view = await open(startup(true, true, { auth_status: { error: "config directory unreadable" } }));
    await view.page.getByRole("heading", { name: "Sign in to this Node" }).waitFor();
    expect(await view.page.locator(".actions").count()).toBe(0);
  });

  it("lets a late node_running answer change only the running flag", async () => {
    const view = await open(startup(true, false, { node_running: { hold: true } }));
    await view.emit("node:status", { connected: true, running: false, message: "connected" });
    await expect.poll(() => view.page.locator(".phase").textContent(), poll).toBe("online");
    await view.page.getByRole("button", { name: "Start Node" }).waitFor();
    await view.settle("node_running", { result: true });
    await view.page.getByRole("button", { name: "Drain" }).waitFor();
    expect(await view.page.locator(".phase").textContent()).toBe("online");
    expect(await view.page.locator(".status-mark").getAttribute("class")).toBe("status-mark online");
  });

  it("says it has drawn once, when it shows the sign-in state and the node status it was first given", async () => {
    const scenario = startup(true, true, { auth_status: { hold: true } });
    scenario.last = { "node:status": { connected: true, running: true, message: "connected" } };
    const view = await open(scenario);
    await view.untilCall("inspect_runtime_binaries");
    await view.page.waitForTimeout(300);
    expect(await view.page.locator(".signed-out").count()).toBe(1);  // its defaults, not yet true
    expect((await view.calls()).map((c) => c.kind)).not.toContain("drawn");

    await view.settle("auth_status", { result: { signed_in: true } });
    await view.untilCall("drawn");
    const drawn = (await view.calls()).filter((c) => c.kind === "drawn");
    expect(drawn.map((c) => c.args)).toEqual([{ phase: "online", signInOffered: false }]);
    await view.emit("node:status", { connected: false, running: false });
    await view.page.waitForTimeout(300);
    expect((await view.calls()).filter((c) => c.kind === "drawn")).toHaveLength(1);
  });

  it("says it has drawn when the first answers fail, with what it has", async () => {
    const view = await open(startup(true, true, { auth_status: { error: "config directory unreadable" } }));
    await view.untilCall("drawn");
    const drawn = (await view.calls()).filter((c) => c.kind === "drawn");
    expect(drawn.map((c) => c.args)).toEqual([{ phase: "stopped", signInOffered: true }]);
  });

  it("listens once to each of the four events", async () => {
    const view = await open(startup(true, true));
    for (const event of ["node:status", "node:control-status", "node:job", "node:log"]) {
      expect(await view.page.evaluate((e) => window.__mock.listeners(e), event)).toBe(1);
    }
  });
});

describe("status mark and phase text", () => {
  const open = useBrowser();

  it.each<[string, Record<string, unknown>, Record<string, unknown> | null, string, string]>([
    ["no message, neither connected nor running", { connected: false, running: false }, null, "offline", "stopped"],
    ["empty message", { connected: false, running: false, message: "" }, null, "offline", "stopped"],
    ["a reconnect notice", { connected: false, running: true, message: "relay unreachable, retrying in 5s" }, null, "connecting", "relay unreachable, retrying in 5s"],
    ["connected", { connected: true, running: true, message: "connected as node-7" }, null, "online", "online"],
    [
      "draining while connected",
      { connected: true, running: true, message: "connected" },
      { running: true, phase: "draining", message: "Finishing active work; no new jobs will be claimed", accepting: false },
      "draining",
      "draining",
    ],
  ])("%s", async (_name, status, control, mark, text) => {
    const view = await open(startup(true, false));
    await view.emit("node:status", status);
    if (control) await view.emit("node:control-status", control);
    await expect.poll(() => view.page.locator(".phase").textContent(), poll).toBe(text);
    expect(await view.page.locator(".status-mark").getAttribute("class")).toBe(`status-mark ${mark}`);
  });

  it("starts as stopped with the grey mark", async () => {
    const view = await open({ answers: {} });
    expect(await view.page.locator(".phase").textContent()).toBe("stopped");
    expect(await view.page.locator(".status-mark").getAttribute("class")).toBe("status-mark offline");
  });
});
