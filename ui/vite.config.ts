/// <reference types="vitest" />
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// QUORIN_UI_OUT_DIR lets the program's build put the output in its own build folder.
const outDir = process.env.QUORIN_UI_OUT_DIR ?? "dist";

export default defineConfig({
  plugins: [react()],
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  build: {
    outDir,
    emptyOutDir: true,
    // The window is a WebKitGTK 2.40+ view; no legacy forms are needed.
    target: "es2022",
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // A bound for a case that hangs, far past what a loaded machine takes: the cases' own waits
    // (20 s, src/test/setup.ts) fail first and say what they waited for.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
