import { defineConfig } from "vitest/config";

// The kiosk flows in the real program window, run through e2e/kiosk/isolated.sh.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/kiosk/**/*.flow.ts"],
    testTimeout: 180_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
