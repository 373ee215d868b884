import { describe, expect, it } from "vitest";
import { diagnostics, kWait, settingsRecord, showTab, startup, useBrowser, type PageUnderTest } from "./harness";

const poll = { timeout: kWait };

const settings = {
  ...settingsRecord,
  models: ["flux-schnell", "speech-tts-kokoro"],
  installedModels: ["flux-schnell", "Whisper-Small", "speech-tts-kokoro", "FLUX-dev"],
};

async function rows(view: PageUnderTest): Promise<string[]> {
  return view.page
    .locator(".model-row")
    .evaluateAll((list) => list.map((row) => `${row.querySelector(".model-id")?.textContent} ${row.querySelector(".model-tag")?.textContent}`));
}

function withModels(running: boolean, extra: Record<string, unknown> = {}) {
  return startup(true, running, {
    load_node_config: { result: settings },
    list_relay_activity: { result: [] },
    list_capability_packs: { result: [] },
    ...extra,
  });
}

describe("models view", () => {
  const open = useBrowser();

  it("lists the installed models with their tags and filters them by the trimmed text in any case", async () => {
    const view = await open(withModels(false));
    await view.untilCall("save_node_config");
    await showTab(view, "Models");
    expect(await view.page.locator(".view-line").textContent()).toBe("4 installed");
    expect(await rows(view)).toEqual([
      "flux-schnell ready",
      "Whisper-Small local",
      "speech-tts-kokoro ready",
      "FLUX-dev local",
    ]);
    await view.screenshot("models");

    const filter = view.page.getByPlaceholder("Filter models");
    await filter.fill("  FLUX ");
    await expect.poll(() => rows(view), poll).toEqual(["flux-schnell ready", "FLUX-dev local"]);
    await filter.fill("ocr");
    await view.page.locator(".empty-box").waitFor();
    expect(await view.page.locator(".empty-box").textContent()).toBe("No models found");
    // The filter is page state: it survives a tab change.
    await showTab(view, "Activity");
    await showTab(view, "Models");
    expect(await view.page.getByPlaceholder("Filter models").inputValue()).toBe("ocr");
  });

  it("scans with a spinning button and saves what the scan found", async () => {
    const view = await open(withModels(false, { discover_models: { hold: true } }));
    await view.untilCall("save_node_config");
    await showTab(view, "Models");
    const scan = view.page.getByRole("button", { name: "Scan" });
    await scan.click();
    await view.untilCall("discover_models");
    await expect.poll(() => scan.isDisabled(), poll).toBe(true);
    expect(await scan.locator(".spin").count()).toBe(1);
    await view.settle("discover_models", {
      result: { installedModels: ["qwen3-4b", "vision-ocr-small"], capabilityModels: ["qwen3-4b", "text", "ocr"] },
    });
    await expect.poll(() => rows(view), poll).toEqual(["qwen3-4b ready", "vision-ocr-small local"]);
    expect(await view.page.locator(".view-line").textContent()).toBe("2 installed");
    expect(await scan.isDisabled()).toBe(false);
    await view.untilCall("save_node_config", 2);
    const saves = await view.invoked("save_node_config");
    expect(saves[1].args).toEqual({
      config: { ...settings, models: ["qwen3-4b", "text", "ocr"], installedModels: ["qwen3-4b", "vision-ocr-small"] },
    });
  });

  it("keeps the settings when a scan fails and logs the error", async () => {
    const view = await open(withModels(false, { discover_models: { error: "ostrel models list failed: exit status 2" } }));
    await view.untilCall("save_node_config");
    await showTab(view, "Models");
    await view.page.getByRole("button", { name: "Scan" }).click();
    await view.untilCall("discover_models");
    await expect.poll(() => view.page.getByRole("button", { name: "Scan" }).isDisabled(), poll).toBe(false);
    expect(await rows(view)).toHaveLength(4);
    expect(await diagnostics(view)).toBe("error: ostrel models list failed: exit status 2");
  });

  it("disables Scan while the node runs", async () => {
    const view = await open(withModels(true));
    await view.untilCall("save_node_config");
    await showTab(view, "Models");
    await expect.poll(() => view.page.getByRole("button", { name: "Scan" }).isDisabled(), poll).toBe(true);
    expect(await view.page.getByPlaceholder("Filter models").isDisabled()).toBe(false);
  });
});
