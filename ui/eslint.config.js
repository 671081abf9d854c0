// The page's lint: the TypeScript rules, the rules of hooks with their dependency lists, and the
// direction of the folders of src/. Run by `make lint` (scripts/lint.sh).
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// The folders of src/ from the top down. A folder's sources import only from folders below it:
// the app puts the routes together; the pages lay out the routes; the chrome frames them (bars,
// section layouts, the kiosk's device dialogs); the shell starts the page and holds what every
// frame reads (the mode, the start checks); the feature folders hold what pages and frames show;
// the stores, the shared components and lib are below them all.
const LAYERS = [
  ["app"],
  ["pages"],
  ["chrome"],
  ["shell", "keyboard"],
  ["models"],
  ["robots", "runtime", "logs"],
  ["components", "store"],
  ["lib"],
];

// The page hears the core's events only through its event table (listenEvent and useCoreEvent
// in lib/events.ts and lib/useEvent.ts), whose names and payloads are checked against the core's:
// no other source imports the bridge's listen, under its name, another or through the module's
// namespace. The sources that may: the table itself, the bridge's own test, and a test that
// watches the bridge for a listen that must not happen.
const LISTEN = {
  group: ["@/lib/bridge", "**/bridge"],
  importNames: ["listen"],
  message: "Listen to a core event through listenEvent or useCoreEvent (lib/events.ts), which check its name and payload.",
};
const LISTEN_ALLOWED = ["src/lib/events.ts", "src/lib/bridge.test.ts", "src/runtime/setupPage.test.tsx"];

// For the sources of one layer: no import of a folder above it (by alias or by a relative path),
// nor of the tests' stand-ins.
function layerPatterns(index) {
  const above = LAYERS.slice(0, index).flat();
  const folders = LAYERS[index];
  return [
    ...above.map((folder) => ({
      group: [`@/${folder}/*`, `**/${folder}/*`],
      message: `${folders.join(" and ")} ${folders.length > 1 ? "lie" : "lies"} below ${folder}: move what both need down instead.`,
    })),
    { group: ["@/test/*"], message: "Only tests use the tests' stand-ins." },
  ];
}

// A file's no-restricted-imports is the last setting that matches it, so each setting holds
// every pattern for its files.
function direction(index) {
  return {
    files: LAYERS[index].map((folder) => `src/${folder}/**/*.{ts,tsx}`),
    ignores: ["src/**/*.test.{ts,tsx}", ...LISTEN_ALLOWED],
    rules: { "no-restricted-imports": ["error", { patterns: [...layerPatterns(index), LISTEN] }] },
  };
}

export default tseslint.config(
  { ignores: ["node_modules/", "dist/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // A key left out of an object by a rest pattern ({ [key]: _removed, ...rest }) is meant.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true }],
    },
  },
  {
    // The build's own scripts run under Node.
    files: ["tools/**/*.mjs"],
    languageOptions: { globals: { process: "readonly", console: "readonly" } },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: LISTEN_ALLOWED,
    rules: {
      "no-restricted-imports": ["error", { patterns: [LISTEN] }],
      "no-restricted-syntax": ["error", { selector: "ImportExpression[source.value=/bridge$/]", message: LISTEN.message }],
    },
  },
  ...LAYERS.map((_, index) => direction(index)),
  {
    // The event table keeps the rest of its layer's rules.
    files: ["src/lib/events.ts"],
    rules: { "no-restricted-imports": ["error", { patterns: layerPatterns(LAYERS.findIndex((folders) => folders.includes("lib"))) }] },
  },
);
