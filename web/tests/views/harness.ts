import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, inject } from "vitest";
import { installMockBridge, type Answer, type RecordedCall, type Scenario } from "./mock_bridge";

// Every wait in a view test is bounded by this (milliseconds).
export const kWait = 5_000;

const kChromium = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

export const screenshotDir =
  process.env.WEB_SCREENSHOT_DIR ?? join(__dirname, "..", "..", "..", "build", "web-screenshots");

export interface PageUnderTest {
  page: Page;
  calls(): Promise<RecordedCall[]>;
  invoked(command: string): Promise<RecordedCall[]>;
  untilCall(name: string, count?: number): Promise<void>;
  emit(event: string, payload: unknown): Promise<void>;
  settle(name: string, answer: Answer): Promise<void>;
  screenshot(name: string): Promise<void>;
}

// One browser and one page per test file: creating pages is the slow part, so each test loads the
// page afresh in it, with its scenario in the address for the mock bridge to read.
// With `clock`, the page runs on Playwright's fake clock, which a test moves on with page.clock.runFor.
export function useBrowser(options: { clock?: boolean } = {}) {
  let browser: Browser | undefined;
  let context: BrowserContext | undefined;
  let page: Page | undefined;

  beforeAll(async () => {
    browser = await chromium.launch({ executablePath: kChromium, headless: true, timeout: 30_000 });
    context = await browser.newContext({ viewport: { width: 920, height: 760 } });
    context.setDefaultTimeout(kWait);
    if (options.clock) await context.clock.install();
    page = await context.newPage();
    await page.addInitScript(installMockBridge);
  });
  afterEach(async () => {
    await page?.goto("about:blank", { timeout: kWait });
  });
  afterAll(async () => {
    await browser?.close();
  });

  return async function open(scenario: Scenario): Promise<PageUnderTest> {
    if (!page) throw new Error("the browser did not start");
    const address = new URL(inject("pageUrl"));
    address.searchParams.set("scenario", JSON.stringify(scenario));
    await page.goto(address.href, { timeout: kWait });
    await page.locator("h1").waitFor({ timeout: kWait });
    const at: Page = page;
    const calls = () => at.evaluate(() => window.__mock.calls);
    return {
      page: at,
      calls,
      invoked: async (command) => (await calls()).filter((c) => c.kind === "invoke" && c.name === command),
      untilCall: async (name, count = 1) => {
        await at.waitForFunction(
          ([n, k]) => window.__mock.calls.filter((c) => c.name === n).length >= k,
          [name, count] as const,
          { timeout: kWait },
        );
      },
      emit: async (event, payload) => {
        const heard = await at.evaluate(([e, p]) => window.__mock.emit(e, p), [event, payload] as const);
        if (heard === 0) throw new Error(`nobody listens to ${event}`);
      },
      settle: async (name, answer) => {
        await at.waitForFunction((n) => window.__mock.held(n) > 0, name, { timeout: kWait });
        await at.evaluate(([n, a]) => window.__mock.settle(n, a), [name, answer] as const);
      },
      screenshot: async (name) => {
        mkdirSync(screenshotDir, { recursive: true });
        await at.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: true, timeout: kWait });
      },
    };
  };
}

export const settingsRecord = {
  schema: "ostrel.node.config.v1",
  relayUrl: "wss://relay.ostrel.example/agent",
  deviceName: "studio",
  models: ["flux-schnell"],
  installedModels: ["flux-schnell", "whisper-small"],
  launchAtLogin: false,
};

export const compatibleRuntime = {
  selectedPath: "/usr/local/bin/ostrel",
  selectedVersion: "1.4.0",
  pinned: false,
  conflict: false,
  selectionReason: "newest compatible runtime on PATH",
  candidates: [
    {
      path: "/usr/local/bin/ostrel",
      source: "PATH",
      version: "1.4.0",
      contract: "status_json",
      features: ["status_json"],
      selected: true,
      reason: null,
    },
  ],
};

// A page start where every start-up call answers: saved settings, the given sign-in and running flag.
export function startup(signedIn: boolean, running: boolean, extra: Record<string, Answer> = {}): Scenario {
  return {
    answers: {
      load_node_config: { result: settingsRecord },
      node_running: { result: running },
      auth_status: { result: { signed_in: signedIn } },
      inspect_runtime_binaries: { result: compatibleRuntime },
      save_node_config: { result: settingsRecord },
      "autostart.isEnabled": { result: false },
      openUrl: { result: null },
      ...extra,
    },
  };
}

export async function showTab(view: PageUnderTest, name: "Activity" | "Capabilities" | "Models" | "Settings") {
  await view.page.getByRole("tab", { name }).click();
  await view.page.locator(`.node-views[data-tab="${name.toLowerCase()}"]`).waitFor({ timeout: kWait });
}

// The page log as the Diagnostics section shows it when opened now; leaves the section closed.
export async function diagnostics(view: PageUnderTest): Promise<string> {
  await showTab(view, "Settings");
  const toggle = view.page.getByRole("button", { name: "Diagnostics" });
  await toggle.click();
  const text = (await view.page.locator(".diagnostics-box").textContent({ timeout: kWait })) ?? "";
  await toggle.click();
  return text;
}
