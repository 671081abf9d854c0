import { existsSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

// The modules the page's entry reaches through static imports, and the packages they import: its
// first script. What is reached only through `import()` comes in a script of its own, when it is
// needed.
function firstScript(): { modules: Set<string>; packages: Set<string> } {
  const root = resolve("src");
  const seen = new Set<string>();
  const packages = new Set<string>();
  const resolveFrom = (from: string, specifier: string): string | undefined => {
    const base = specifier.startsWith("@/") ? join(root, specifier.slice(2)) : specifier.startsWith(".") ? resolve(dirname(from), specifier) : undefined;
    if (!base) return undefined;
    return [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")].find((path) => existsSync(path) && /\.tsx?$/.test(path));
  };
  const visit = (path: string) => {
    const name = relative(root, path);
    if (seen.has(name)) return;
    seen.add(name);
    const text = readFileSync(path, "utf8");
    // `import x from "y"`, `import "y"`, `export { x } from "y"`; not `import type`, not `import("y")`.
    for (const match of text.matchAll(/^\s*(?:import|export)\s+(?!type\b)(?:[^'"();]*?\sfrom\s+)?["']([^"']+)["']/gm)) {
      const target = resolveFrom(path, match[1]);
      if (target) visit(target);
      else if (!match[1].startsWith(".") && !match[1].startsWith("@/")) packages.add(match[1]);
    }
  };
  visit(join(root, "main.tsx"));
  return { modules: seen, packages };
}

describe("the page's first script", () => {
  const { modules: first, packages } = firstScript();

  it("holds the desktop's start: the entry, the start page, the routes and the desktop frame", () => {
    for (const name of ["main.tsx", "shell/StartPage.tsx", "app/routes.tsx", "chrome/DesktopSectionLayout.tsx", "chrome/kiosk/lazyChrome.tsx", "keyboard/lazyPanel.tsx"]) {
      expect(first.has(name), name).toBe(true);
    }
  });

  // Only a kiosk shows these; the desktop's first page would pay for reading them.
  it.each([
    "chrome/kiosk/KioskTopBar.tsx",
    "chrome/kiosk/PairingCodeModal.tsx",
    "chrome/kiosk/WifiNetworksModal.tsx",
    "chrome/kiosk/DeviceCredentialsModal.tsx",
    "chrome/kiosk/RobotStatusModal.tsx",
    "chrome/kiosk/usePairingDialog.ts",
    "keyboard/VirtualKeyboardPanel.tsx",
    "keyboard/layouts.ts",
  ])("leaves the kiosk's %s to a later script", (name) => {
    expect(first.has(name)).toBe(false);
  });

  // The toasts' script comes once the first page is there (their style sheet stays with the
  // page's own, which sets its look over it).
  it("leaves the toasts' script to a later one", () => {
    expect(packages.has("react")).toBe(true);
    expect(packages.has("react-toastify")).toBe(false);
  });
});
