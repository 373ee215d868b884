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
    include: ["tests/**/*.test.ts"],
  },
});
