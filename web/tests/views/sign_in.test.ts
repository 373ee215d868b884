import { describe, expect, it } from "vitest";
import { kWait, settingsRecord, startup, useBrowser } from "./harness";

const poll = { timeout: kWait };

const authStart = {
  device_code: "dev-8f2c",
  user_code: "QPRT-7WXK",
  verification_uri: "https://accounts.ostrel.example/device",
  verification_uri_complete: "https://accounts.ostrel.example/device?user_code=QPRT-7WXK",
  interval: 5,
  expires_in: 900,
};

describe("device-code sign-in", () => {
  const open = useBrowser();

  it("shows the code, opens the verification page, polls and starts the node", async () => {
    const view = await open(
      startup(false, false, {
        load_node_config: { result: { ...settingsRecord, deviceName: "  studio  ", relayUrl: "" } },
        device_auth_start: { hold: true },
        device_auth_poll: { hold: true },
        start_node: { hold: true },
      }),
    );
    const signIn = view.page.getByRole("button", { name: "Sign in with pellmark" });
    await view.page.getByRole("heading", { name: "Sign in to this Node" }).waitFor();
    await view.untilCall("save_node_config");
    expect(await view.page.locator(".actions").count()).toBe(0);
    await view.screenshot("signed-out");

    await signIn.click();
    await view.untilCall("device_auth_start");
    // While the start runs the button waits and its link icon turns into a spinning loader.
    await expect.poll(() => signIn.isDisabled(), poll).toBe(true);
    expect(await view.page.locator(".signed-out .spin").count()).toBe(1);

    await view.settle("device_auth_start", { result: authStart });
    await view.page.locator(".user-code").waitFor();
    expect(await view.page.locator(".user-code").textContent()).toBe("QPRT-7WXK");
    expect(await view.page.locator(".verification .caption").textContent()).toBe("accounts.ostrel.example/device");
    await view.untilCall("device_auth_poll");
    const calls = await view.calls();
    const opened = calls.filter((c) => c.name === "openUrl");
    expect(opened.map((c) => c.args)).toEqual([{ url: authStart.verification_uri_complete }]);
    const [poll1] = calls.filter((c) => c.name === "device_auth_poll");
    expect(poll1.args).toEqual({ deviceCode: "dev-8f2c", interval: 5, expiresIn: 900 });
    await view.screenshot("signing-in");

    // "Open pellmark" opens the same address again and is never disabled.
    const reopen = view.page.getByRole("button", { name: "Open pellmark" });
    expect(await reopen.isDisabled()).toBe(false);
    await reopen.click();
    await view.untilCall("openUrl", 2);

    await view.settle("device_auth_poll", { result: null });
    await view.untilCall("start_node");
    const [start] = await view.invoked("start_node");
    expect(start.args).toEqual({ deviceName: "studio", models: ["flux-schnell"], relayUrl: "" });
    await view.page.locator(".node-views").waitFor({ state: "attached" });
    // Signed in: the header offers the start, which waits while the flow's start runs.
    expect(await view.page.getByRole("button", { name: "Start Node" }).isDisabled()).toBe(true);

    await view.settle("start_node", { result: null });
    await view.emit("node:status", { connected: true, running: true, message: "connected" });
    await view.page.getByRole("button", { name: "Drain" }).waitFor();
    await expect.poll(() => view.page.getByRole("button", { name: "Drain" }).isDisabled(), poll).toBe(false);
    expect(await view.page.locator(".phase").textContent()).toBe("online");
    await view.screenshot("running");
  });

  it.each<[string, string | null | undefined]>([
    ["empty", ""],
    ["null", null],
    ["missing", undefined],
  ])("opens the plain verification address when the complete one is %s", async (_name, complete) => {
    const started: Record<string, unknown> = { ...authStart, verification_uri_complete: complete };
    if (complete === undefined) delete started.verification_uri_complete;
    const view = await open(startup(false, false, { device_auth_start: { result: started }, device_auth_poll: { hold: true } }));
    await view.page.getByRole("button", { name: "Sign in with pellmark" }).click();
    await view.untilCall("openUrl");
    const opened = (await view.calls()).filter((c) => c.name === "openUrl");
    expect(opened.map((c) => c.args)).toEqual([{ url: authStart.verification_uri }]);
    await view.page.getByRole("button", { name: "Open pellmark" }).click();
    await view.untilCall("openUrl", 2);
    const again = (await view.calls()).filter((c) => c.name === "openUrl");
    expect(again[1].args).toEqual({ url: authStart.verification_uri });
  });

  it("names the account service the sign-in really uses over the code", async () => {
    const elsewhere = {
      ...authStart,
      verification_uri: "http://127.0.0.1:41234/oauth/device",
      verification_uri_complete: "http://127.0.0.1:41234/oauth/device?user_code=QPRT-7WXK",
    };
    const view = await open(startup(false, false, { device_auth_start: { result: elsewhere }, device_auth_poll: { hold: true } }));
    await view.page.getByRole("button", { name: "Sign in with pellmark" }).click();
    await view.page.locator(".user-code").waitFor();
    expect(await view.page.locator(".verification .caption").textContent()).toBe("127.0.0.1:41234/oauth/device");
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["the start fails", { device_auth_start: { error: "account service unreachable: connection refused" } }, "account service unreachable: connection refused"],
    [
      "the poll fails",
      { device_auth_start: { result: authStart }, device_auth_poll: { error: "the sign-in code expired" } },
      "the sign-in code expired",
    ],
  ])("shows the error in the signed-out view when %s", async (_name, answers, text) => {
    const view = await open(startup(false, false, answers as never));
    await view.page.getByRole("button", { name: "Sign in with pellmark" }).click();
    await view.page.locator(".sign-in-error").waitFor();
    expect(await view.page.locator(".sign-in-error").textContent()).toBe(text);
    expect(await view.page.getByRole("button", { name: "Sign in with pellmark" }).isDisabled()).toBe(false);
    expect(await view.invoked("start_node")).toHaveLength(0);
  });

  it("stays signed in with the node stopped when the flow's start fails", async () => {
    const view = await open(
      startup(false, false, {
        device_auth_start: { result: authStart },
        device_auth_poll: { result: null },
        start_node: { error: "relay URL must use wss" },
        openUrl: { error: "no handler for https" },
      }),
    );
    await view.page.getByRole("button", { name: "Sign in with pellmark" }).click();
    await view.untilCall("start_node");
    await view.page.locator(".node-views").waitFor({ state: "attached" });
    const start = view.page.getByRole("button", { name: "Start Node" });
    await expect.poll(() => start.isDisabled(), poll).toBe(false);
    expect(await view.page.locator(".signed-out").count()).toBe(0);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["an empty message", { connected: false, running: false, message: "", authRequired: true }, "Sign in again."],
    ["no message", { connected: false, running: false, authRequired: true }, "Sign in again."],
    [
      "the node's message",
      { connected: false, running: false, message: "saved sign-in was rejected", authRequired: true },
      "saved sign-in was rejected",
    ],
  ])("returns to the signed-out view on a sign-in-required status with %s", async (_name, status, text) => {
    const view = await open(startup(true, true));
    await view.page.getByRole("button", { name: "Drain" }).waitFor();
    await view.emit("node:status", status);
    await view.page.locator(".sign-in-error").waitFor();
    expect(await view.page.locator(".sign-in-error").textContent()).toBe(text);
    expect(await view.page.locator(".actions").count()).toBe(0);
    expect(await view.page.locator(".node-views").count()).toBe(0);
  });

  it("leaves the verification view for the signed-out view on a sign-in-required status while the code waits", async () => {
    const view = await open(
      startup(false, false, { device_auth_start: { result: authStart }, device_auth_poll: { hold: true } }),
    );
    await view.page.getByRole("button", { name: "Sign in with pellmark" }).click();
    await view.page.locator(".user-code").waitFor();
    await view.emit("node:status", { connected: false, running: false, message: "", authRequired: true });
    await view.page.locator(".sign-in-error").waitFor();
    expect(await view.page.locator(".sign-in-error").textContent()).toBe("Sign in again.");
    expect(await view.page.locator(".user-code").count()).toBe(0);
  });
});
