import { describe, expect, it } from "vitest";
import { diagnostics, kWait, showTab, startup, useBrowser, type PageUnderTest } from "./harness";

const poll = { timeout: kWait };

function pack(over: Record<string, unknown>) {
  return {
    id: "speech",
    title: "Speech",
    description: "Transcription and synthesis on this machine",
    version: null,
    installed: false,
    ready: false,
    installable: true,
    commands: [],
    missingCommands: [],
    ...over,
  };
}

const packs = [
  pack({ id: "image", title: "Image", description: "Image generation", installed: true, ready: true, version: "2.1.0", commands: ["generate", "upscale", "edit"] }),
  pack({ id: "music", title: "Music", description: "Music generation", installed: true, ready: true, commands: ["generate", "extend"] }),
  pack({ id: "speech", title: "Speech", installed: true, missingCommands: ["speech-tts", "speech-asr"] }),
  pack({ id: "subject-video", title: "Subject video", description: "Masks and motion transfer" }),
  pack({ id: "ocr", title: "Text recognition", description: "Reads text in images", installable: false, missingCommands: ["vision-ocr"] }),
];

async function cards(view: PageUnderTest) {
  return view.page.locator(".pack-card").evaluateAll((list) =>
    list.map((card) => ({
      title: card.querySelector(".pack-title > span")?.textContent,
      pill: `${card.querySelector(".pill")?.textContent} ${card.querySelector(".pill")?.className}`,
      description: card.querySelector(".pack-description")?.textContent,
      detail: card.querySelector(".pack-detail")?.textContent,
      button: card.querySelector("button")?.textContent ?? null,
    })),
  );
}

function withPacks(extra: Record<string, unknown> = {}) {
  return startup(true, false, { list_relay_activity: { result: [] }, list_capability_packs: { result: packs }, ...extra });
}

describe("capabilities view", () => {
  const open = useBrowser();

  it("shows one card per pack with its pill, detail line and button", async () => {
    const view = await open(withPacks());
    await showTab(view, "Capabilities");
    expect(await view.page.getByRole("heading", { name: "Production capabilities" }).count()).toBe(1);
    expect(await view.page.locator(".view-line").textContent()).toBe("Every Fablet workflow uses this Node through Relay");
    await expect.poll(() => view.page.locator(".pack-card").count(), poll).toBe(5);
    expect(await cards(view)).toEqual([
      { title: "Image", pill: "ready pill ok", description: "Image generation", detail: "3 commands · v2.1.0", button: null },
      { title: "Music", pill: "ready pill ok", description: "Music generation", detail: "2 commands", button: null },
      { title: "Speech", pill: "repair pill error", description: "Transcription and synthesis on this machine", detail: "Missing: speech-tts, speech-asr", button: "Repair" },
      { title: "Subject video", pill: "missing pill error", description: "Masks and motion transfer", detail: "Missing: plugin executable", button: "Install" },
      { title: "Text recognition", pill: "missing pill error", description: "Reads text in images", detail: "Missing: vision-ocr", button: null },
    ]);
    await view.screenshot("capabilities");
  });

  it("installs a pack with a spinning button, every button waiting, then shows the whole new list", async () => {
    const view = await open(withPacks({ install_capability_pack: { hold: true } }));
    await showTab(view, "Capabilities");
    await view.page.getByRole("button", { name: "Install" }).click();
    await view.untilCall("install_capability_pack");
    expect((await view.invoked("install_capability_pack"))[0].args).toEqual({ packId: "subject-video" });
    const install = view.page.locator('.pack-card[data-id="subject-video"] button');
    await expect.poll(() => install.locator(".spin").count(), poll).toBe(1);
    expect(await view.page.locator('.pack-card[data-id="speech"] button .spin').count()).toBe(0);
    expect(await view.page.getByRole("button", { name: "Repair" }).isDisabled()).toBe(true);
    expect(await install.isDisabled()).toBe(true);
    expect(await view.page.getByRole("button", { name: "Scan" }).isDisabled()).toBe(true);
    await view.screenshot("capabilities-installing");

    const after = packs.map((p) =>
      p.id === "subject-video" ? { ...p, installed: true, ready: true, version: "0.3.0", commands: ["prepare-masks", "animate"] } : p,
    );
    await view.settle("install_capability_pack", { result: after });
    await expect.poll(async () => (await cards(view))[3].detail, poll).toBe("2 commands · v0.3.0");
    expect((await cards(view))[3]).toMatchObject({ pill: "ready pill ok", button: null });
    expect(await view.page.getByRole("button", { name: "Repair" }).isDisabled()).toBe(false);
    expect(await view.page.getByRole("button", { name: "Scan" }).isDisabled()).toBe(false);
  });

  it("keeps the list when an install fails and logs the error", async () => {
    const view = await open(withPacks({ install_capability_pack: { hold: true } }));
    await showTab(view, "Capabilities");
    await expect.poll(() => view.page.locator(".pack-card").count(), poll).toBe(5);
    const before = await cards(view);
    await view.page.getByRole("button", { name: "Repair" }).click();
    await view.settle("install_capability_pack", { error: "pipx was not found on PATH" });
    await expect.poll(() => view.page.getByRole("button", { name: "Repair" }).isDisabled(), poll).toBe(false);
    expect(await view.page.locator(".pack-card .spin").count()).toBe(0);
    expect(await cards(view)).toEqual(before);
    expect(await diagnostics(view)).toBe("error: pipx was not found on PATH");
  });

  it("asks to scan while the list is empty, and Scan replaces the list", async () => {
    const view = await open(startup(true, false, { list_relay_activity: { result: [] }, list_capability_packs: { hold: true } }));
    await showTab(view, "Capabilities");
    await view.settle("list_capability_packs", { result: [] });
    await view.page.locator(".empty-box").waitFor();
    expect(await view.page.locator(".empty-box").textContent()).toBe("Scan to inspect capabilities");
    await view.page.getByRole("button", { name: "Scan" }).click();
    await view.settle("list_capability_packs", { result: packs.slice(0, 2) });
    await expect.poll(() => view.page.locator(".pack-card").count(), poll).toBe(2);
    // A failed scan shows nothing and keeps the list.
    await view.page.getByRole("button", { name: "Scan" }).click();
    await view.settle("list_capability_packs", { error: "probe failed" });
    await view.page.waitForTimeout(200);
    expect(await view.page.locator(".pack-card").count()).toBe(2);
    expect(await diagnostics(view)).toBe("No diagnostics");
  });
});
