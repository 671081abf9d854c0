import { spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "./harness";
import { dismissToast, holdCommand, holdToast, openRoute, releaseCommand, seeToast, waitForButton, waitForNoToast, waitForText, waitForToast } from "./pageActions";
import { installDesktopExtras, startExtrasInstall } from "./robotActions";
import { clickOn, placeOf, screenshot } from "./pointer";
import { RuntimeServer } from "./runtimeFixture";
import { box, ref, shownWhole } from "./sight";

// The hub client as an unreachable hub leaves it: the file list and the download fail with the
// error the HTTP library raises for a name that cannot be looked up, deep in a call stack, so
// that the interpreter prints a traceback of some 130 lines.
const OFFLINE_HUB = `RESOLVE = ("HTTPSConnectionPool(host='huggingface.co', port=443): Max retries exceeded with url: "
    "/api/models/org/model (Caused by NameResolutionError(\\"<urllib3.connection.HTTPSConnection object at 0x7f3a>: "
    "Failed to resolve 'huggingface.co' ([Errno -3] Temporary failure in name resolution)\\"))")

class HfApi:
    def list_repo_tree(self, **kwargs):
        raise ConnectionError(RESOLVE)

def _send(depth):
    if depth == 0:
        raise ConnectionError(RESOLVE)
    _send(depth - 1)

def snapshot_download(**kwargs):
    _send(60)
`;

// The hub client of a download that fails with one line of 20,000 characters and no space.
const LONG_FAILURE_HUB = `class HfApi:
    def list_repo_tree(self, **kwargs):
        raise RuntimeError("E" * 20000)

def snapshot_download(**kwargs):
    raise RuntimeError("E" * 20000)
`;

function installOfflineHub(harness: Harness, source = OFFLINE_HUB): void {
  const lib = join(harness.home, "data", "QuorinStudio", "modules", "lerobot-quorin", ".venv", "lib");
  const version = spawnSync("/usr/bin/python3", ["-c", "import sys; print('%d.%d' % sys.version_info[:2])"]).stdout.toString().trim();
  const hub = join(lib, `python${version}`, "site-packages", "huggingface_hub");
  mkdirSync(hub, { recursive: true });
  writeFileSync(join(hub, "__init__.py"), source);
}

async function sized(session: Session, width: number, height: number): Promise<void> {
  await session.setWindowSize(width, height);
  await eventually(`a ${width}×${height} window`, () =>
    session.execute<boolean>("return window.innerWidth === arguments[0] && window.innerHeight === arguments[1]", width, height),
  );
}

// A real click at the middle of what the page shows as the element.
async function clickWhereShown(session: Session, css: string): Promise<void> {
  const element = await session.waitFor(css);
  expect({ css, shown: await shownWhole(session, element) }).toEqual({ css, shown: true });
  const r = await box(session, element);
  await session.clickAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

const SIZES: [number, number][] = [
  [800, 600],
  [1280, 800],
];

describe("a failure reads as words inside the window", () => {
  const harness = new Harness();
  // The system's opener as it is on a computer with no program for folders or links: it exits
  // with status 3 at once.
  const bin = join(harness.home, "bin");
  beforeAll(async () => {
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, "xdg-open"), "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n");
    chmodSync(join(bin, "xdg-open"), 0o755);
    await harness.start({ PATH: `${bin}:${process.env.PATH ?? ""}` });
    installDesktopExtras(harness);
    installOfflineHub(harness);
  });
  afterAll(() => harness.stop());

  it.each(SIZES)("a model download without a network at %d×%d", (width, height) =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await sized(session, width, height);
      await openRoute(session, "/desktop/models/");
      await waitForText(session, "Your AI Models");
      await session.click(await waitForButton(session, "Download Model"));
      const field = await session.waitFor("#download-model-repo");
      await session.sendKeys(field, "org/model");
      await holdToast(session, "Model download failed.");
      await session.click(await waitForButton(session, "Download"));
      await waitForText(session, "Model download failed.", 120_000);
      await session.waitFor("[data-download-status=error]");
      const line = "The address huggingface.co could not be looked up: check the network connection.";
      await waitForText(session, line);
      // Nothing raw reaches the user: the traceback is behind the closed disclosure.
      const shown = await session.execute<string>("return document.body.innerText");
      expect(shown).not.toMatch(/Errno|Traceback|HTTPSConnectionPool|\.py"/);
      // The toast is a line or two, not a wall.
      await waitForToast(session, "Model download failed.");
      const toasts = await session.execute<number[]>(`return [...document.querySelectorAll(".Toastify__toast")].map((t) => t.getBoundingClientRect().height)`);
      expect(toasts.length).toBeGreaterThan(0);
      for (const toastHeight of toasts) expect(toastHeight).toBeLessThan(height / 4);
      await dismissToast(session, "Model download failed.");
      const dialog = await session.find("[role=dialog]");
      const fits = async () => {
        const r = await box(session, dialog);
        expect(r.top).toBeGreaterThanOrEqual(0);
        expect(r.bottom).toBeLessThanOrEqual(height);
        expect(await shownWhole(session, await session.find("[role=dialog] button[aria-label=Close]"))).toBe(true);
      };
      await fits();
      await screenshot(session, `download-failed-${width}x${height}`);
      // The whole text opens on a click and scrolls in a box of its own; the dialog still fits.
      await clickWhereShown(session, "[data-failure-details] summary");
      await eventually("the disclosure open", () => session.execute<boolean>(`return document.querySelector("[data-failure-details]").open`));
      const pre = await session.find("[data-failure-details] pre");
      expect(await session.execute<string>("return arguments[0].textContent", ref(pre))).toContain("[Errno -3] Temporary failure in name resolution");
      expect(await session.execute<boolean>("return arguments[0].scrollHeight > arguments[0].clientHeight", ref(pre))).toBe(true);
      await fits();
      await screenshot(session, `download-failed-details-${width}x${height}`);
      // Close is where the user sees it, and a click there closes the dialog.
      await clickWhereShown(session, "[role=dialog] button[aria-label=Close]");
      await eventually("the dialog closed", () => session.execute<boolean>(`return document.querySelector("[role=dialog]") === null`));
    }),
    // Longer than the flow's own waits, so that one that runs out says which it was.
    300_000,
  );

  it.each(SIZES)("a download failure of one 20,000-character line at %d×%d", (width, height) =>
    harness.withProgram([], async (session) => {
      installOfflineHub(harness, LONG_FAILURE_HUB);
      try {
        await session.waitForPath("/desktop/");
        await sized(session, width, height);
        await openRoute(session, "/desktop/models/");
        await waitForText(session, "Your AI Models");
        await session.click(await waitForButton(session, "Download Model"));
        await session.sendKeys(await session.waitFor("#download-model-repo"), "org/model");
        await holdToast(session, "Model download failed.");
        await session.click(await waitForButton(session, "Download"));
        await session.waitFor("[data-download-status=error]", 120_000);
        await dismissToast(session, "Model download failed.");
        // The cause is cut to a few lines; Close and Download are where a click reaches them,
        // with the whole text closed and opened.
        const cause = await session.find("[data-download-cause]");
        expect((await box(session, cause)).bottom - (await box(session, cause)).top).toBeLessThan(height / 4);
        for (const state of ["closed", "open"]) {
          if (state === "open") {
            await clickWhereShown(session, "[data-failure-details] summary");
            await eventually("the disclosure open", () => session.execute<boolean>(`return document.querySelector("[data-failure-details]").open`));
            const pre = await session.find("[data-failure-details] pre");
            expect(await session.execute<number>("return arguments[0].textContent.length", ref(pre))).toBeGreaterThanOrEqual(20_000);
          }
          for (const css of ["[role=dialog] button[aria-label=Close]", "[role=dialog] [data-action=download]"]) {
            expect({ state, css, place: (await placeOf(session, css))?.reached }).toEqual({ state, css, place: true });
          }
        }
        await screenshot(session, `download-long-failure-${width}x${height}`);
        await clickWhereShown(session, "[role=dialog] button[aria-label=Close]");
        await eventually("the dialog closed", () => session.execute<boolean>(`return document.querySelector("[role=dialog]") === null`));
      } finally {
        installOfflineHub(harness);
      }
    }),
    300_000,
  );

  it("a folder or a link with nothing to open it", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await openRoute(session, "/desktop/settings/logs/");
      await clickWhereShown(session, "[data-action=open-logs-folder]");
      await waitForText(session, "Could not open the log folder: this computer has no program set up to open folders (xdg-open exited with status 3).");
      expect(await session.execute<string>("return document.body.innerText")).not.toMatch(/os error/);
      // The home page's link, and the modules folder on the settings page.
      await openRoute(session, "/desktop/");
      const join = await waitForButton(session, "Join Support Discord");
      await holdToast(session, "Could not open the link");
      await session.click(join);
      await seeToast(session, "Could not open the link: this computer has no program set up to open links (xdg-open exited with status 3).");
      await openRoute(session, "/desktop/settings/");
      const modules = await waitForButton(session, "Open Modules Folder");
      await holdToast(session, "Could not open the modules folder");
      await session.click(modules);
      await seeToast(session, "Could not open the modules folder: this computer has no program set up to open folders (xdg-open exited with status 3).");
    }));
});

// The package tool fails the base runtime's install and the extras' install, each with one line
// of 20,000 characters and no space on its standard error.
const LONG_LINE = "E".repeat(20_000);
const LONG_UV_FAILURES = [`pip install -e .[kestrova]=>1=>${LONG_LINE}`, `pip install -e .[kestrova-desktop,xvla]=>1=>${LONG_LINE}`].join(";;");

// The failure's box is a few lines high and the retry is where a click at its middle reaches it
// as the failure left the page; with the disclosure scrolled to, the retry and the disclosure are
// both where a click reaches them, with the whole text closed and opened, and the whole text is
// all there.
async function longFailureKeepsItsRetry(session: Session, failure: string, retry: string, height: number, summaryInView = false): Promise<void> {
  await session.waitFor(failure, 180_000);
  const shown = await box(session, await session.find(failure));
  expect({ failure, high: shown.bottom - shown.top < height / 3 }).toEqual({ failure, high: true });
  expect({ retry, place: (await placeOf(session, retry))?.reached }).toEqual({ retry, place: true });
  const summary = `${failure} [data-failure-details] summary`;
  // Where the failure comes into view by itself, its disclosure is where a click reaches it, not
  // under the actions pinned at the foot.
  if (summaryInView) {
    await eventually(`${summary} in reach`, async () => (await placeOf(session, summary))?.reached === true);
  }
  await session.execute("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })", summary);
  for (const state of ["closed", "open"]) {
    if (state === "open") {
      await clickOn(session, summary);
      await eventually("the disclosure open", () => session.execute<boolean>(`return document.querySelector(arguments[0]).open`, `${failure} [data-failure-details]`));
      const pre = await session.find(`${failure} [data-failure-details] pre`);
      expect(await session.execute<number>("return arguments[0].textContent.length", ref(pre))).toBeGreaterThanOrEqual(20_000);
      expect(await session.execute<boolean>("return arguments[0].scrollHeight > arguments[0].clientHeight", ref(pre))).toBe(true);
    }
    for (const css of [retry, summary]) {
      expect({ state, css, place: (await placeOf(session, css))?.reached }).toEqual({ state, css, place: true });
    }
  }
}

describe("a failure of one 20,000-character line keeps its retry in view", () => {
  const server = new RuntimeServer();
  const harness = new Harness();
  const data = () => join(harness.home, "data", "QuorinStudio");
  beforeAll(async () => {
    await server.start();
    const env = server.env();
    await harness.start({ ...env, FAKE_UV_FAIL: LONG_UV_FAILURES });
  });
  afterAll(async () => {
    await harness.stop();
    await server.stop();
  });

  it.each(SIZES)("the AI runtime card's install at %d×%d", (width, height) =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await sized(session, width, height);
      await openRoute(session, "/desktop/settings/");
      await startExtrasInstall(session, "EEEE");
      await waitForToast(session, "EEEE", 180_000);
      // The toast says it in a few lines and leaves the card's retry uncovered.
      const toasts = await session.execute<number[]>(`return [...document.querySelectorAll(".Toastify__toast")].map((t) => t.getBoundingClientRect().height)`);
      for (const toastHeight of toasts) expect(toastHeight).toBeLessThan(height / 4);
      await longFailureKeepsItsRetry(session, "[data-extras-failure]", "[data-action=install-extras]", height);
      await screenshot(session, `extras-long-failure-${width}x${height}`);
      await dismissToast(session, "EEEE");
      // The retry takes a click where it is shown, and tells its own failure.
      await waitForNoToast(session, "EEEE");
      await holdToast(session, "EEEE");
      await clickOn(session, "[data-action=install-extras]");
      await waitForToast(session, "EEEE", 180_000);
      await dismissToast(session, "EEEE");
    }),
    300_000,
  );

  it.each(SIZES)("the setup page's install at %d×%d", (width, height) => {
    // A fresh profile: nothing of the runtime is installed, and the program opens on setup.
    rmSync(data(), { recursive: true, force: true });
    return harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/setup/");
      await sized(session, width, height);
      await waitForText(session, "Prepare the local robot runtime");
      await clickOn(session, "[data-action=setup-run]");
      await eventually("the failed setup", () => session.execute<boolean>(`return document.querySelector("[data-error=setup]") !== null && !document.querySelector("[data-action=setup-run]").disabled`), 180_000);
      await longFailureKeepsItsRetry(session, "[data-error=setup]", "[data-action=setup-run]", height, true);
      await screenshot(session, `setup-long-failure-${width}x${height}`);
      // The retry takes a click where it is shown, and fails the same way.
      await holdCommand(session, "setup_run");
      await clickOn(session, "[data-action=setup-run]");
      await eventually("the retried setup", () => session.execute<boolean>(`return document.querySelector("[data-action=setup-run]").disabled && document.querySelector("[data-error=setup]") === null`));
      await releaseCommand(session, "setup_run");
      await eventually("the setup failed again", () => session.execute<boolean>(`return document.querySelector("[data-error=setup]") !== null && !document.querySelector("[data-action=setup-run]").disabled`), 180_000);
      // The cause shows its first 2,000 characters; the whole text, all 20,000, is behind its disclosure.
      expect(await session.execute<boolean>(`return document.querySelector("[data-error=setup] [data-error-cause]")?.textContent.includes(arguments[0]) ?? false`, "Its error output: EEEE")).toBe(true);
      expect(await session.execute<boolean>(`return document.querySelector("[data-error=setup] [data-failure-details] pre")?.textContent.includes(arguments[0]) ?? false`, `Its error output: ${LONG_LINE}`)).toBe(true);
    });
  },
    300_000,
  );
});
