import { describe, expect, it } from "vitest";
import { compatibleRuntime, kWait, settingsRecord, showTab, startup, useBrowser, type PageUnderTest } from "./harness";

const poll = { timeout: kWait };

const pinnedRuntime = {
  selectedPath: "/opt/ostrel/bin/ostrel",
  selectedVersion: "1.5.0-rc1",
  pinned: true,
  conflict: true,
  selectionReason: "OSTREL_BIN pins /opt/ostrel/bin/ostrel",
  candidates: [
    {
      path: "/opt/ostrel/bin/ostrel",
      source: "OSTREL_BIN pin",
      version: "1.5.0-rc1",
      contract: "legacy",
      features: ["status_json", "video"],
      selected: true,
      reason: "pinned by OSTREL_BIN",
    },
    { path: "/usr/local/bin/ostrel", source: "PATH", version: "1.4.0", contract: "status_json", features: [], selected: false, reason: null },
    { path: "/usr/bin/ostrel", source: "PATH", version: null, contract: "unavailable", features: [], selected: false, reason: "status --json failed" },
  ],
};

async function candidateRows(view: PageUnderTest) {
  return view.page.locator(".candidate").evaluateAll((list) =>
    list.map((row) => ({
      selected: row.classList.contains("selected"),
      title: row.querySelector(".candidate-title > span")?.textContent,
      pills: [...row.querySelectorAll(".pill")].map((p) => `${p.textContent} ${p.className}`),
      path: row.querySelector(".candidate-path")?.textContent,
      source: row.querySelector(".candidate-source")?.textContent,
    })),
  );
}

function signedIn(running: boolean, extra: Record<string, unknown> = {}) {
  return startup(true, running, { list_relay_activity: { result: [] }, list_capability_packs: { result: [] }, ...extra });
}

async function openSettings(view: PageUnderTest) {
  await view.untilCall("save_node_config");
  await showTab(view, "Settings");
}

describe("settings view", () => {
  const open = useBrowser();

  it("lists the runtime candidates with their pills and the pinned note", async () => {
    const view = await open(signedIn(false, { inspect_runtime_binaries: { result: pinnedRuntime } }));
    await openSettings(view);
    expect(await view.page.getByRole("heading", { name: "Node settings" }).count()).toBe(1);
    expect(await view.page.locator(".settings-view > .view-heading .view-line").textContent()).toBe(
      "One Relay connection for all work",
    );
    expect(await view.page.locator(".runtime-panel h3").textContent()).toBe("ostrel runtime");
    expect(await view.page.locator(".runtime-reason").textContent()).toBe("OSTREL_BIN pins /opt/ostrel/bin/ostrel");
    expect(await candidateRows(view)).toEqual([
      {
        selected: true,
        title: "ostrel 1.5.0-rc1",
        pills: ["selected pill warn", "pinned pill neutral"],
        path: "/opt/ostrel/bin/ostrel",
        source: "OSTREL_BIN pin · status_json, video · pinned by OSTREL_BIN",
      },
      { selected: false, title: "ostrel 1.4.0", pills: ["compatible pill ok"], path: "/usr/local/bin/ostrel", source: "PATH" },
      {
        selected: false,
        title: "ostrel · version unknown",
        pills: ["unavailable pill error"],
        path: "/usr/bin/ostrel",
        source: "PATH · status --json failed",
      },
    ]);
    expect(await view.page.locator(".pinned-note").textContent()).toBe(
      "OSTREL_BIN is authoritative. The Node reports conflicts but will not override your pin.",
    );
    expect(await view.page.locator(".candidate.selected").evaluate((e) => getComputedStyle(e).backgroundColor)).toBe(
      "rgb(242, 246, 253)",
    );
    await view.screenshot("settings");
  });

  it("shows the inspecting line and no note while there is no resolution", async () => {
    const view = await open(signedIn(false, { inspect_runtime_binaries: { hold: true } }));
    await openSettings(view);
    expect(await view.page.locator(".runtime-reason").textContent()).toBe("Inspecting installed runtimes…");
    expect(await view.page.locator(".candidate").count()).toBe(0);
    expect(await view.page.locator(".pinned-note").count()).toBe(0);
  });

  it("rescans with a spinning button; a failed rescan keeps the rows and logs the error", async () => {
    const view = await open(signedIn(false, { inspect_runtime_binaries: { hold: true } }));
    await view.settle("inspect_runtime_binaries", { result: compatibleRuntime });
    await openSettings(view);
    const rescan = view.page.getByRole("button", { name: "Rescan" });
    expect(await rescan.getAttribute("title")).toBe("Rescan installed runtimes");
    await rescan.click();
    await view.untilCall("inspect_runtime_binaries", 2);
    expect((await view.invoked("inspect_runtime_binaries"))[1].args).toEqual({ refresh: true });
    await expect.poll(() => rescan.isDisabled(), poll).toBe(true);
    expect(await rescan.locator(".spin").count()).toBe(1);
    await view.settle("inspect_runtime_binaries", { result: pinnedRuntime });
    await expect.poll(() => view.page.locator(".candidate").count(), poll).toBe(3);
    // The new resolution also replaces the runtime notice.
    expect(await view.page.getByRole("status").textContent()).toBe(
      "Using the pinned ostrel 1.5.0-rc1; 2 other installations were not selected.Review runtimes",
    );

    await rescan.click();
    await view.settle("inspect_runtime_binaries", { error: "runtime discovery failed" });
    await expect.poll(() => rescan.isDisabled(), poll).toBe(false);
    expect(await view.page.locator(".candidate").count()).toBe(3);
    await view.page.getByRole("button", { name: "Diagnostics" }).click();
    expect(await view.page.locator(".diagnostics-box").textContent()).toBe("error: runtime discovery failed");
  });

  it("disables the fields and Rescan while the node runs, and keeps the launch box usable", async () => {
    const view = await open(signedIn(true, { inspect_runtime_binaries: { result: compatibleRuntime } }));
    await openSettings(view);
    const rescan = view.page.getByRole("button", { name: "Rescan" });
    await expect.poll(() => rescan.isDisabled(), poll).toBe(true);
    expect(await rescan.getAttribute("title")).toBe("Stop Node before changing runtime selection");
    expect(await view.page.getByLabel("Device name").isDisabled()).toBe(true);
    expect(await view.page.getByLabel("Relay URL").isDisabled()).toBe(true);
    expect(await view.page.getByLabel("Launch Node at login").isDisabled()).toBe(false);
    const signOut = view.page.locator(".sign-out-row button");
    expect(await signOut.textContent()).toBe("Cancel work and sign out");
    expect(await signOut.isDisabled()).toBe(false);
    await view.screenshot("settings-running");

    // Stopped: everything is open again and the button reads "Sign out".
    await view.emit("node:status", { connected: false, running: false, message: "stopped" });
    await expect.poll(() => view.page.getByLabel("Device name").isDisabled(), poll).toBe(false);
    expect(await view.page.getByLabel("Relay URL").isDisabled()).toBe(false);
    expect(await rescan.isDisabled()).toBe(false);
    expect(await signOut.textContent()).toBe("Sign out");
  });

  it("shows and edits the device name and the relay URL", async () => {
    const view = await open(signedIn(false));
    await openSettings(view);
    const name = view.page.getByLabel("Device name");
    const relay = view.page.getByLabel("Relay URL");
    expect(await name.inputValue()).toBe("studio");
    expect(await name.getAttribute("placeholder")).toBe("this machine");
    expect(await relay.inputValue()).toBe("wss://relay.ostrel.example/agent");
    expect(await relay.getAttribute("spellcheck")).toBe("false");
    await relay.fill("wss://relay.example.net/agent");
    await view.untilCall("save_node_config", 2);
    expect((await view.invoked("save_node_config"))[1].args).toEqual({
      config: { ...settingsRecord, relayUrl: "wss://relay.example.net/agent" },
    });
  });

  it("saves three quick keystrokes once, 250 ms after the last, with the final text", async () => {
    const view = await open(signedIn(false));
    await openSettings(view);
    await view.page.waitForTimeout(400);
    const name = view.page.getByLabel("Device name");
    await name.click();
    await name.press("End");
    await view.page.evaluate(() =>
      document.addEventListener("input", () => ((window as unknown as { lastInput: number }).lastInput = performance.now())),
    );
    await view.page.keyboard.type("-2b", { delay: 60 });
    expect(await view.invoked("save_node_config")).toHaveLength(1);
    await view.untilCall("save_node_config", 2);
    await view.page.waitForTimeout(500);
    const saves = await view.invoked("save_node_config");
    expect(saves).toHaveLength(2);
    expect(saves[1].args).toEqual({ config: { ...settingsRecord, deviceName: "studio-2b" } });
    const typed = await view.page.evaluate(() => (window as unknown as { lastInput: number }).lastInput);
    expect(saves[1].at - typed).toBeGreaterThanOrEqual(240);
  });

  it("logs a failed save and saves again after the next change", async () => {
    const view = await open(signedIn(false, { save_node_config: { error: "settings directory is read-only" } }));
    await openSettings(view);
    await view.page.getByLabel("Device name").fill("lab");
    await view.untilCall("save_node_config", 2);
    expect((await view.invoked("save_node_config"))[1].args).toEqual({ config: { ...settingsRecord, deviceName: "lab" } });
    await view.page.getByRole("button", { name: "Diagnostics" }).click();
    expect(await view.page.locator(".diagnostics-box").textContent()).toBe(
      "error: settings directory is read-only\nerror: settings directory is read-only",
    );
  });
});

describe("launch at login", () => {
  const open = useBrowser();
  const box = (view: PageUnderTest) => view.page.getByLabel("Launch Node at login");

  it("returns the box to its former state when the service fails, and saves nothing", async () => {
    const view = await open(signedIn(false, { "autostart.enable": { hold: true } }));
    await openSettings(view);
    expect(await box(view).isChecked()).toBe(false);
    await box(view).click({ force: true });
    await view.untilCall("autostart.enable");
    expect(await box(view).isChecked()).toBe(true);
    await view.settle("autostart.enable", { error: "autostart entry could not be written" });
    await expect.poll(() => box(view).isChecked(), poll).toBe(false);
    await view.page.waitForTimeout(500);
    expect(await view.invoked("save_node_config")).toHaveLength(1);
    expect(await view.invoked("autostart.disable")).toHaveLength(0);
  });

  it("takes the new value when the service succeeds, and saves it", async () => {
    const view = await open(
      signedIn(false, { "autostart.enable": { result: null }, "autostart.disable": { result: null } }),
    );
    await openSettings(view);
    await box(view).check();
    await view.untilCall("save_node_config", 2);
    expect((await view.invoked("save_node_config"))[1].args).toEqual({ config: { ...settingsRecord, launchAtLogin: true } });
    expect(await box(view).isChecked()).toBe(true);
    await box(view).uncheck();
    await view.untilCall("autostart.disable");
    await view.untilCall("save_node_config", 3);
    expect((await view.invoked("save_node_config"))[2].args).toEqual({ config: { ...settingsRecord, launchAtLogin: false } });
  });
});

describe("sign-out", () => {
  const open = useBrowser();

  it("stays signed in when sign_out fails and returns to the signed-out view when it succeeds", async () => {
    const view = await open(signedIn(false, { sign_out: { hold: true } }));
    await openSettings(view);
    const button = view.page.getByRole("button", { name: "Sign out" });
    await button.click();
    await view.untilCall("sign_out");
    expect((await view.invoked("sign_out"))[0].args).toBeNull();
    await expect.poll(() => button.isDisabled(), poll).toBe(true);
    expect(await view.page.getByRole("button", { name: "Rescan" }).isDisabled()).toBe(false);
    await view.settle("sign_out", { error: "could not find the configuration directory" });
    await expect.poll(() => button.isDisabled(), poll).toBe(false);
    expect(await view.page.locator(".node-views").count()).toBe(1);

    await button.click();
    await view.settle("sign_out", { result: null });
    await view.page.getByRole("heading", { name: "Sign in to this Node" }).waitFor();
    expect(await view.page.locator(".actions").count()).toBe(0);
  });
});

describe("diagnostics", () => {
  const open = useBrowser();

  it("takes a snapshot when opened, does not follow new lines and starts closed whenever Settings is shown", async () => {
    const view = await open(signedIn(false));
    await openSettings(view);
    const toggle = view.page.getByRole("button", { name: "Diagnostics" });
    expect(await toggle.getAttribute("aria-expanded")).toBe("false");
    expect(await view.page.locator(".diagnostics-box").count()).toBe(0);
    await toggle.click();
    expect(await view.page.locator(".diagnostics-box").textContent()).toBe("No diagnostics");
    expect(await toggle.getAttribute("aria-expanded")).toBe("true");

    await view.emit("node:log", { level: "info", message: "online" });
    await view.emit("node:log", { level: "warning", message: "connection ended: relay closed the socket" });
    await view.page.waitForTimeout(200);
    expect(await view.page.locator(".diagnostics-box").textContent()).toBe("No diagnostics");

    await toggle.click();
    await toggle.click();
    expect(await view.page.locator(".diagnostics-box").textContent()).toBe(
      "info: online\nwarning: connection ended: relay closed the socket",
    );
    const box = await view.page.locator(".diagnostics-box").evaluate((e) => {
      const style = getComputedStyle(e);
      return [style.maxHeight, style.overflowY, style.whiteSpace];
    });
    expect(box).toEqual(["260px", "auto", "pre-wrap"]);
    await view.screenshot("settings-diagnostics");

    await showTab(view, "Models");
    await showTab(view, "Settings");
    expect(await view.page.getByRole("button", { name: "Diagnostics" }).getAttribute("aria-expanded")).toBe("false");
    expect(await view.page.locator(".diagnostics-box").count()).toBe(0);
  });

  it("keeps the last 120 lines", async () => {
    const view = await open(signedIn(false));
    await openSettings(view);
    for (let i = 1; i <= 125; i++) await view.emit("node:log", { level: "info", message: `line ${i}` });
    await view.page.getByRole("button", { name: "Diagnostics" }).click();
    const lines = ((await view.page.locator(".diagnostics-box").textContent()) ?? "").split("\n");
    expect(lines).toHaveLength(120);
    expect(lines[0]).toBe("info: line 6");
    expect(lines[119]).toBe("info: line 125");
  });
});
