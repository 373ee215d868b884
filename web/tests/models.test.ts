import { describe, expect, it } from "vitest";
import { filterModels, modelTag, settingsAfterScan } from "../src/models";
import { defaultSettings } from "../src/types";

const installed = ["flux-schnell", "Whisper-Small", "speech-tts-kokoro", "FLUX-dev"];

describe("model filter", () => {
  it.each<[string, string, string[]]>([
    ["empty shows all", "", installed],
    ["blanks only show all", "   ", installed],
    ["lower case", "flux", ["flux-schnell", "FLUX-dev"]],
    ["capitals with blanks around", "  FLUX ", ["flux-schnell", "FLUX-dev"]],
    ["a middle part in any case", "SMAL", ["Whisper-Small"]],
    ["nothing matches", "ocr", []],
    ["inner blank is kept", "flux dev", []],
  ])("%s", (_name, filter, shown) => {
    expect(filterModels(installed, filter)).toEqual(shown);
  });

  it("tags offered ids ready and the others local", () => {
    expect(modelTag("flux-schnell", ["flux-schnell"])).toBe("ready");
    expect(modelTag("whisper-small", ["flux-schnell"])).toBe("local");
    expect(modelTag("Flux-Schnell", ["flux-schnell"])).toBe("local");
  });
});

describe("model scan", () => {
  it("replaces models with the capability models and installedModels with the installed ones", () => {
    const before = { ...defaultSettings(), deviceName: "studio", models: ["old"], installedModels: ["old"] };
    const after = settingsAfterScan(before, { installedModels: ["a", "b"], capabilityModels: ["a", "image"] });
    expect(after).toEqual({ ...before, models: ["a", "image"], installedModels: ["a", "b"] });
  });

  it.each<[string, unknown]>([
    ["null", null],
    ["no capability models", { installedModels: [] }],
    ["not texts", { installedModels: [1], capabilityModels: [] }],
  ])("changes nothing for an answer with %s", (_name, found) => {
    expect(settingsAfterScan(defaultSettings(), found)).toBeNull();
  });
});
