import { describe, expect, it } from "vitest";
import { packButton, packDetail, packList, packPill } from "../src/capabilities";
import type { CapabilityPack } from "../src/types";

function pack(over: Partial<CapabilityPack>): CapabilityPack {
  return {
    id: "speech",
    title: "Speech",
    description: "Transcription and synthesis",
    version: null,
    installed: false,
    ready: false,
    installable: true,
    commands: [],
    missingCommands: [],
    ...over,
  };
}

describe("capability pack cards", () => {
  it.each<[string, Partial<CapabilityPack>, string, string, string | null]>([
    ["ready with a version", { ready: true, installed: true, version: "1.2.0", commands: ["a", "b", "c"] }, "ready ok", "3 commands · v1.2.0", null],
    ["ready without a version", { ready: true, installed: true, commands: ["a", "b"] }, "ready ok", "2 commands", null],
    ["ready, one command", { ready: true, installed: true, commands: ["a"], version: "" }, "ready ok", "1 commands", null],
    ["installed but broken", { installed: true, missingCommands: ["speech-tts", "speech-asr"] }, "repair error", "Missing: speech-tts, speech-asr", "Repair"],
    ["not installed", { missingCommands: ["ocr"] }, "missing error", "Missing: ocr", "Install"],
    ["not ready, nothing listed missing", { installed: true }, "repair error", "Missing: plugin executable", "Repair"],
    ["not installable", { installable: false }, "missing error", "Missing: plugin executable", null],
    ["ready and installable", { ready: true, installed: true, installable: true }, "ready ok", "0 commands", null],
  ])("%s", (_name, over, pill, detail, button) => {
    const p = pack(over);
    const shown = packPill(p);
    expect(`${shown.text} ${shown.tone}`).toBe(pill);
    expect(packDetail(p)).toBe(detail);
    expect(packButton(p)).toBe(button);
  });

  it("takes only a list as the pack list", () => {
    expect(packList({ packs: [] })).toBeNull();
    expect(packList(null)).toBeNull();
    expect(packList([pack({}), 3, null])).toEqual([pack({})]);
  });
});
