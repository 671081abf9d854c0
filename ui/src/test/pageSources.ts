import { readFileSync, readdirSync } from "node:fs";
import { join, relative, resolve } from "node:path";

// The page's own sources (tests left out), relative to src/, that call the function `name`,
// apart from those in `own`.
export function pageSourcesCalling(name: string, own: readonly string[]): string[] {
  const root = resolve("src");
  const call = new RegExp(`\\b${name}\\s*[<(]`);
  const callers: string[] = [];
  const walk = (folder: string) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !own.includes(relative(root, path))) {
        if (call.test(readFileSync(path, "utf8"))) callers.push(relative(root, path));
      }
    }
  };
  walk(root);
  return callers;
}
