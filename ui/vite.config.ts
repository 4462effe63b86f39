/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import preact from "@preact/preset-vite";
import tailwindcss from "@tailwindcss/vite";

// The build output is embedded into the program as exactly four files (page,
// script, style sheet, logo) whose names carry a content fingerprint, so the
// same sources must always give the same names and bytes.
export default defineConfig({
  plugins: [preact(), tailwindcss()],
  publicDir: false,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    setupFiles: ["tests/unit/setup.ts"],
    // A test ends when what it waits for shows; the bound only stops one that never would.
    testTimeout: 60_000,
  },
});
