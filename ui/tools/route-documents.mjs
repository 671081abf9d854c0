// After the build: every route gets its own document in the output folder, so that each route
// path resolves to a page of its own in the program's asset table.
import { copyFileSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const outDir = process.env.QUORIN_UI_OUT_DIR ?? join(here, "..", "dist");
const routes = JSON.parse(readFileSync(join(here, "routes.json"), "utf8"));
const start = join(outDir, "index.html");

for (const path of routes) {
  if (path === "/") continue;
  const target = path.endsWith(".html/")
    ? join(outDir, path.slice(0, -1))
    : join(outDir, path, "index.html");
  mkdirSync(dirname(target), { recursive: true });
  copyFileSync(start, target);
}
console.log(`route documents: ${routes.length}`);
