import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { build } from "vite";

const webRoot = join(__dirname, "..");

function filesUnder(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    return entry.isDirectory() ? filesUnder(path) : [path];
  });
}

describe("page frame source", () => {
  const html = readFileSync(join(webRoot, "index.html"), "utf8");

  it.each([
    ['<html lang="en">'],
    ['<meta charset="UTF-8" />'],
    ['<meta name="viewport" content="width=device-width, initial-scale=1.0" />'],
    ['<meta name="theme-color" content="#4b1e9a" />'],
    ['<meta name="description" content="Operate a local ostrel compute node." />'],
    ['<link rel="icon" type="image/svg+xml" href="/app-icon.svg" />'],
    ["<title>ostrel node</title>"],
  ])("holds %s", (fragment) => {
    expect(html).toContain(fragment);
  });

  it("has a body with only the empty root element", () => {
    const body = /<body>([\s\S]*)<\/body>/.exec(html)?.[1] ?? "";
    expect(body.trim()).toBe('<div id="root"></div>');
  });
});

describe("application icon", () => {
  const svg = readFileSync(join(webRoot, "public", "app-icon.svg"), "utf8");

  it.each([['width="1024"'], ['height="1024"'], ['rx="232"'], ["#211A4E"], ["#4B1E9A"], ["#8B2FE0"], ["#31E7D6"]])(
    "holds %s",
    (fragment) => {
      expect(svg).toContain(fragment);
    },
  );
});

describe("page build", () => {
  let outDir = "";
  let files: string[] = [];

  beforeAll(async () => {
    outDir = mkdtempSync(join(tmpdir(), "ostrel-page-build-"));
    await build({ root: webRoot, logLevel: "silent", build: { outDir, emptyOutDir: true } });
    files = filesUnder(outDir).map((file) => "/" + relative(outDir, file).split("\\").join("/"));
  }, 60_000);

  afterAll(() => {
    if (outDir) rmSync(outDir, { recursive: true, force: true });
  });

  it("emits the frame, the icon, one script module and one style sheet", () => {
    const scripts = files.filter((f) => /^\/assets\/index-[A-Za-z0-9_-]+\.js$/.test(f));
    const sheets = files.filter((f) => /^\/assets\/index-[A-Za-z0-9_-]+\.css$/.test(f));
    expect(scripts).toHaveLength(1);
    expect(sheets).toHaveLength(1);
    expect([...files].sort()).toEqual(["/app-icon.svg", "/index.html", scripts[0], sheets[0]].sort());
  });

  it("links both assets by name from the frame and holds no inline script", () => {
    const html = readFileSync(join(outDir, "index.html"), "utf8");
    for (const asset of files.filter((f) => f.startsWith("/assets/"))) {
      expect(html).toContain(`"${asset}"`);
    }
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    expect(scripts[0][1]).toContain('type="module"');
    expect(scripts[0][2].trim()).toBe("");
  });
});
