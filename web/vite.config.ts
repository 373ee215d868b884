import { defineConfig } from "vite";
import preact from "@preact/preset-vite";

// The program embeds the build output: one script module and one style sheet under /assets/, no inline
// script (the shell's content security policy has no script source of the page's own).
export default defineConfig({
  plugins: [preact()],
  base: "/",
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2020",
  },
  test: {
    projects: [
      {
        extends: true,
        test: { name: "logic", include: ["tests/*.test.ts"] },
      },
      {
        // The views run in Debian's chromium against a mock of the shell's bridge, one file at a time.
        extends: true,
        test: {
          name: "views",
          include: ["tests/views/*.test.ts"],
          globalSetup: ["tests/views/global_setup.ts"],
          fileParallelism: false,
          testTimeout: 30_000,
          hookTimeout: 60_000,
        },
      },
    ],
  },
});
