import { defineConfig } from "vitest/config";

// End-to-end flows in the real program window; each file starts and stops its own windows.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
