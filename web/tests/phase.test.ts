import { describe, expect, it } from "vitest";
import { displayPhase, headerActions, phaseText } from "../src/phase";
import { kInitialControlStatus, type ControlStatus, type NodeStatus } from "../src/types";

const control = (phase: string): ControlStatus => ({ ...kInitialControlStatus, phase });

describe("display phase and phase text", () => {
  it.each<[string, NodeStatus, string, string, string]>([
    ["nothing known", { connected: false, running: false }, "stopped", "offline", "stopped"],
    ["stopped without message", { connected: false, running: false, message: "" }, "idle", "offline", "stopped"],
    ["stopped with message", { connected: false, running: false, message: "node stopped" }, "idle", "offline", "node stopped"],
    ["connecting", { connected: false, running: true, message: "reconnecting in 5s" }, "idle", "connecting", "reconnecting in 5s"],
    ["connecting without message", { connected: false, running: true }, "idle", "connecting", "stopped"],
    ["online", { connected: true, running: true, message: "connected" }, "idle", "online", "online"],
    ["draining while connected", { connected: true, running: true, message: "connected" }, "draining", "draining", "draining"],
    ["draining while stopped", { connected: false, running: false, message: "stopped it" }, "draining", "draining", "draining"],
    ["connected but not running", { connected: true, running: false }, "stopped", "online", "online"],
  ])("%s", (_name, node, controlPhase, phase, text) => {
    const shown = displayPhase(node, control(controlPhase));
    expect(shown).toBe(phase);
    expect(phaseText(shown, node)).toBe(text);
  });
});

describe("header actions", () => {
  it.each<[string, boolean, NodeStatus, string, string[]]>([
    ["signed out, running", false, { connected: true, running: true }, "idle", []],
    ["signed out, stopped", false, { connected: false, running: false }, "stopped", []],
    ["stopped", true, { connected: false, running: false }, "stopped", ["start"]],
    ["stopped while control says draining", true, { connected: false, running: false }, "draining", ["start"]],
    ["online", true, { connected: true, running: true }, "idle", ["drain", "stop"]],
    ["connecting", true, { connected: false, running: true }, "idle", ["drain", "stop"]],
    ["draining", true, { connected: true, running: true }, "draining", ["resume", "stop"]],
  ])("%s", (_name, signedIn, node, controlPhase, actions) => {
    expect(headerActions(signedIn, node, displayPhase(node, control(controlPhase)))).toEqual(actions);
  });
});
