import { describe, expect, it } from "vitest";
import { errorText } from "../src/bridge";
import { devicePollArgs, inspectRuntimeArgs, saveConfigArgs, startNodeArgs, verificationCaption, verificationUrl } from "../src/commands";
import { controlStatusFromEvent, nodeStatusFromEvent, signInAfterStatus } from "../src/status_events";
import { defaultSettings, type DeviceAuthStart } from "../src/types";

describe("start_node arguments", () => {
  it.each<[string, string, string, string]>([
    ["a plain name", "studio mac", "studio mac", "wss://relay.example/agent"],
    ["blanks around the name", "  studio mac \t", "studio mac", "wss://relay.example/agent"],
    ["a name of blanks only", "   ", "ostrel node", "wss://relay.example/agent"],
    ["an empty name", "", "ostrel node", "wss://relay.example/agent"],
    ["an empty relay URL stays empty", "box", "box", ""],
    ["the relay URL is not trimmed", "box", "box", " wss://relay.example/agent "],
  ])("%s", (_name, deviceName, sentName, relayUrl) => {
    const settings = { ...defaultSettings(), deviceName, relayUrl, models: ["flux", "whisper"] };
    expect(startNodeArgs(settings)).toEqual({ deviceName: sentName, models: ["flux", "whisper"], relayUrl });
  });

  it("starts from the node's default relay endpoint", () => {
    expect(startNodeArgs(defaultSettings())).toEqual({
      deviceName: "ostrel node",
      models: [],
      relayUrl: "wss://relay.ostrel.example/agent",
    });
  });
});

describe("device sign-in arguments", () => {
  const start: DeviceAuthStart = {
    device_code: "dev-123",
    user_code: "WXYZ-1234",
    verification_uri: "https://accounts.ostrel.example/device",
    verification_uri_complete: "https://accounts.ostrel.example/device?code=WXYZ-1234",
    interval: 5,
    expires_in: 900,
  };

  it("copies the start result into the poll", () => {
    expect(devicePollArgs(start)).toEqual({ deviceCode: "dev-123", interval: 5, expiresIn: 900 });
  });

  it.each<[string, string | null | undefined, string]>([
    ["the complete URL when present", "https://accounts.ostrel.example/device?code=WXYZ-1234", "https://accounts.ostrel.example/device?code=WXYZ-1234"],
    ["the plain URL when the complete one is empty", "", "https://accounts.ostrel.example/device"],
    ["the plain URL when the complete one is null", null, "https://accounts.ostrel.example/device"],
    ["the plain URL when the complete one is missing", undefined, "https://accounts.ostrel.example/device"],
  ])("opens %s", (_name, complete, url) => {
    const given = { ...start, verification_uri_complete: complete } as DeviceAuthStart;
    if (complete === undefined) delete (given as Partial<DeviceAuthStart>).verification_uri_complete;
    expect(verificationUrl(given)).toBe(url);
  });
});

describe("verification caption", () => {
  it.each<[string, string, string]>([
    ["host and path of the device page", "https://accounts.ostrel.example/device", "accounts.ostrel.example/device"],
    ["no query or fragment", "https://accounts.ostrel.example/device?user_code=QPRT#x", "accounts.ostrel.example/device"],
    ["another service, with its port", "http://127.0.0.1:41234/oauth/device", "127.0.0.1:41234/oauth/device"],
    ["a bare host", "https://login.example.org/", "login.example.org"],
    ["text that is no address, unchanged", "not a url", "not a url"],
  ])("%s", (_name, url, caption) => {
    expect(verificationCaption(url)).toBe(caption);
  });
});

describe("other arguments", () => {
  it("inspects runtimes with the refresh flag and saves the whole record", () => {
    expect(inspectRuntimeArgs(false)).toEqual({ refresh: false });
    const settings = defaultSettings();
    expect(saveConfigArgs(settings)).toEqual({ config: settings });
  });

  it.each<[unknown, string]>([
    ["not signed in", "not signed in"],
    [new Error("bridge gone"), "bridge gone"],
    [{ code: 3 }, '{"code":3}'],
    [undefined, "undefined"],
  ])("reads the error text of %j", (reason, text) => {
    expect(errorText(reason)).toBe(text);
  });
});

describe("status events", () => {
  it("replaces the node status whole", () => {
    expect(nodeStatusFromEvent({ connected: true, running: true, message: "connected", agent_id: "a1" })).toEqual({
      connected: true,
      running: true,
      message: "connected",
    });
    expect(nodeStatusFromEvent({ running: true })).toEqual({ connected: false, running: true });
  });

  it.each<[string, Record<string, unknown>, unknown]>([
    ["no auth flag", { connected: false, running: false, message: "x" }, null],
    ["auth flag false", { connected: false, running: false, authRequired: false, message: "x" }, null],
    ["with a message", { running: false, authRequired: true, message: "saved sign-in expired" }, { status: "failed", message: "saved sign-in expired" }],
    ["with an empty message", { running: false, authRequired: true, message: "" }, { status: "failed", message: "Sign in again." }],
    ["without a message", { running: false, authRequired: true }, { status: "failed", message: "Sign in again." }],
  ])("sign-in after a status %s", (_name, payload, signIn) => {
    expect(signInAfterStatus(nodeStatusFromEvent(payload))).toEqual(signIn);
  });

  it("replaces the control status whole", () => {
    expect(
      controlStatusFromEvent({
        running: true,
        phase: "draining",
        message: "Finishing active work; no new jobs will be claimed",
        accepting: false,
      }),
    ).toEqual({ running: true, phase: "draining", message: "Finishing active work; no new jobs will be claimed", accepting: false });
  });
});
