import { existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "./harness";
import { holdToast, openRoute, pageText, pressButton, pressElement, seeToast, waitForButton, waitForText } from "./pageActions";
import { linkModuleSources, RuntimeServer, writeStandInHub } from "./runtimeFixture";
import { ref } from "./sight";

const MODEL_COUNT = 40;
const NICKNAME = "arm-e2e";

function modelCards(session: Session): Promise<string[]> {
  return session.execute(`return [...document.querySelectorAll("[data-model]")].map((card) => card.dataset.model);`);
}

async function typeInto(session: Session, css: string, text: string): Promise<void> {
  const field = await session.waitFor(css);
  await session.clear(field);
  await session.sendKeys(field, text);
}

describe("AI model library on an installed runtime", () => {
  const server = new RuntimeServer();
  const harness = new Harness();
  const data = () => join(harness.home, "data", "QuorinStudio");
  const cache = () => join(harness.home, ".cache", "huggingface", "lerobot", "ai_models");
  const moduleDir = () => join(data(), "modules", "lerobot-quorin");

  beforeAll(async () => {
    await server.start();
    await harness.start(server.env());
    rmSync(data(), { recursive: true, force: true });
    // A cache of 40 models, each with one checkpoint step.
    for (let i = 0; i < MODEL_COUNT; i += 1) {
      mkdirSync(join(cache(), `policy-${String(i).padStart(2, "0")}`, "checkpoints", "1000"), { recursive: true });
    }
  });
  afterAll(async () => {
    await harness.stop();
    await server.stop();
  });

  it("is gated by the AI runtime card until the extras are installed", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/setup/");
      expect(await session.invoke("setup_run", { force: false })).toEqual({ ok: null });
      linkModuleSources(moduleDir());
      await openRoute(session, "/desktop/models/");
      await waitForText(session, "Install the desktop AI runtime modules before downloading or running AI models.");
      expect(await pageText(session)).not.toContain("Your AI Models");
      await pressButton(session, "Install AI Modules");
      await waitForText(session, "Your AI Models", 180_000);
    }));

  it("pages through the synced cache as the list scrolls", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await openRoute(session, "/desktop/models/");
      await waitForText(session, "No AI models found. Click refresh to sync from your cache directory.");
      await pressButton(session, "Refresh");
      await eventually("the first page", async () => (await modelCards(session)).length > 0);
      // Rows show their path below the cache folder.
      const paths = await session.execute<string[]>(`return [...document.querySelectorAll("[data-model-path]")].map((p) => p.textContent);`);
      expect(paths.every((path) => !path.startsWith("/") && path.startsWith("policy-"))).toBe(true);
      // The list grows a page of 18 at a time as its end comes into view.
      const counts = new Set<number>();
      await eventually("every model listed", async () => {
        await session.execute(`document.querySelector("[data-load-more]").scrollIntoView()`);
        const count = (await modelCards(session)).length;
        counts.add(count);
        return count === MODEL_COUNT;
      });
      expect([...counts].every((count) => [18, 36, 40].includes(count))).toBe(true);
      expect(new Set(await modelCards(session)).size).toBe(MODEL_COUNT);
      const pages = await session.invoke("get_ai_models_paginated", { pagination: { page: 3, page_size: 18 } });
      expect(pages.ok).toMatchObject({ has_next: false, total: MODEL_COUNT });
    }));

  it("downloads a model with live progress and lists it afterwards", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      // The download holds at a quarter until the flow has seen that in the dialog.
      const quarterSeen = join(harness.home, "quarter-seen");
      writeStandInHub(moduleDir(), {
        tree: [{ path: "checkpoints/2000/pretrained_model/model.safetensors", size: 4 * 1024 * 1024 }],
        writes: [
          { path: "checkpoints/2000/pretrained_model/model.safetensors", bytes: 1024 * 1024 },
          { path: "checkpoints/2000/pretrained_model/model.safetensors", bytes: 3 * 1024 * 1024, after: quarterSeen },
        ],
      });
      await openRoute(session, "/desktop/models/");
      await waitForText(session, "Your AI Models");
      await pressButton(session, "Download Model");
      await typeInto(session, "#download-model-repo", "https://huggingface.co/kestrova/fresh-policy.git");
      await holdToast(session, "Model download complete.");
      await pressButton(session, "Download");
      const progress = () => session.execute<string | null>(`return document.querySelector("[data-download-progress]")?.textContent ?? null`);
      try {
        await eventually("a quarter of the download in the dialog", async () => (await progress()) === "25%", 120_000);
      } finally {
        writeFileSync(quarterSeen, "");
      }
      await eventually(
        "the dialog closed after the download",
        () => session.execute<boolean>(`return document.querySelector("[data-dialog=download-model]") === null`),
        120_000,
      );
      await seeToast(session, "Model download complete.");
      await eventually("the downloaded model listed", async () => (await modelCards(session)).includes("fresh-policy"));
      expect(existsSync(join(cache(), "fresh-policy", "checkpoints", "2000", "pretrained_model", "model.safetensors"))).toBe(true);
    }));

  it("tells apart, in the robot picker, robots whose names differ only in their middle", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await session.setWindowSize(800, 600);
      await eventually("an 800×600 window", () => session.execute<boolean>("return window.innerWidth === 800 && window.innerHeight === 600"));
      const template = await session.invoke("upsert_robot_template", { robotType: "kestrova", robotName: "Kestrova" });
      const robotId = (template.ok as { id: string }).id;
      const names = ["arm-01-lab-north", "arm-02-lab-north"];
      for (const nickname of names) expect((await session.invoke("add_owned_robot", { request: { robot_id: robotId, nickname } })).err).toBeUndefined();
      await openRoute(session, "/desktop/models/");
      const [first] = await eventually("the listed models", async () => {
        const listed = await modelCards(session);
        return listed.length > 0 ? listed : undefined;
      });
      await pressElement(session, await session.waitFor(`[data-model="${first}"]`));
      for (const [index, nickname] of names.entries()) {
        const button = `[data-robot="${nickname}"]`;
        await session.waitFor(button);
        // The name is cut, and what tells it apart stays in view whole.
        const seen = await session.execute<{ cut: boolean; telling: string; whole: boolean }>(
          `const name = document.querySelector(arguments[0] + " [data-robot-name]");
           const telling = name.querySelector("[data-telling-part]");
           const box = telling.getBoundingClientRect(), frame = name.getBoundingClientRect();
           return { cut: [...name.querySelectorAll("[data-cut]")].some((part) => part.scrollWidth > part.clientWidth),
                    telling: telling.textContent, whole: telling.scrollWidth <= telling.clientWidth && box.left >= frame.left && box.right <= frame.right + 0.5 };`,
          button,
        );
        expect({ nickname, ...seen }).toEqual({ nickname, cut: true, telling: `0${index + 1}`, whole: true });
        // The whole name on hover, and on focus.
        const tip = `#${await session.execute<string>("return document.querySelector(arguments[0]).closest('[data-tooltip-anchor]').dataset.tooltipAnchor", button)}`;
        await session.execute("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })", button);
        await session.hover(await session.find(button));
        await eventually(`the whole name of ${nickname} on hover`, async () => (await session.execute<string | null>("return document.querySelector(arguments[0])?.textContent ?? null", tip))?.includes(`@${nickname}`));
        // The pointer on the other robot: this one's whole name goes.
        await session.hover(await session.find(`[data-robot="${names[1 - index]}"]`));
        await eventually("the tooltip gone", async () => (await session.execute<boolean>("return document.querySelector(arguments[0]) === null", tip)));
        await session.execute("document.querySelector(arguments[0]).focus()", button);
        await eventually(`the whole name of ${nickname} on focus`, async () => (await session.execute<string | null>("return document.querySelector(arguments[0])?.textContent ?? null", tip))?.includes(`@${nickname}`));
        await session.execute("document.activeElement.blur()");
      }
    }));

  it("runs a model on a robot and stops it again", () =>
    harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      const template = await session.invoke("upsert_robot_template", { robotType: "kestrova", robotName: "Kestrova" });
      const robotId = (template.ok as { id: string }).id;
      expect((await session.invoke("add_owned_robot", { request: { robot_id: robotId, nickname: NICKNAME } })).err).toBeUndefined();
      const config = {
        remote_ip: "127.0.0.1",
        remote_port: "22",
        username: "kestrova",
        password: "unused",
        left_arm_port: "COM3",
        right_arm_port: "COM8",
        keyboard: "keyboard",
        fps: 15,
      };
      expect((await session.invoke("write_remote_config", { nickname: NICKNAME, config })).err).toBeUndefined();
      await openRoute(session, "/desktop/models/");
      const [first] = await eventually("the listed models", async () => {
        const names = await modelCards(session);
        return names.length > 0 ? names : undefined;
      });
      await pressElement(session, await session.waitFor(`[data-model="${first}"]`));
      await waitForText(session, `Select a robot to run: ${first}`);
      await pressElement(session, await session.waitFor(`[data-robot="${NICKNAME}"]`));
      await waitForText(session, "Robot IP: 127.0.0.1");
      const fps = await session.waitFor("[data-field=fps]");
      await eventually("the robot's fps", async () => (await session.execute<string>("return arguments[0].value", ref(fps))) === "15");
      const run = await waitForButton(session, "Run AI Model");
      await holdToast(session, "Inference started");
      await pressElement(session, run);
      await seeToast(session, `Inference started: Inference script started successfully for nickname: ${NICKNAME}`);
      await waitForText(session, "Stop AI Model");
      const running = await eventually("the inference child", async () => {
        const found = await session.invoke("get_command_logs_paginated", { filters: {}, pagination: { page: 1, page_size: 5 } });
        const rows = (found.ok as { data?: { command?: string }[] } | undefined)?.data ?? [];
        return rows.find((row) => row.command?.includes("inference.py"));
      });
      expect(running.command).toContain(`--model_path=${first}`);
      expect(running.command).toContain("--fps=15");
      // The panel's live log shows the child's output under the robot's nickname.
      const logLines = () =>
        session.execute<string[]>(
          `return [...document.querySelectorAll("[data-panel=run-model] [data-testid=robot-logs-lines] > *")].map((row) => row.textContent);`,
        );
      await eventually("the inference child's lines in the panel's log", async () =>
        (await logLines()).some((line) => line.startsWith(`[${NICKNAME}] inference step `)),
      );
      const stop = await waitForButton(session, "Stop AI Model");
      await holdToast(session, "Inference stopped");
      await pressElement(session, stop);
      await seeToast(session, `Inference stopped: Inference script stop command sent for nickname: ${NICKNAME}`);
      await waitForText(session, "Run AI Model");
    }));
});
