import { existsSync, mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "./harness";
import { openRoute, pageText, pressButton, waitForText } from "./pageActions";
import { linkModuleSources, RuntimeServer, writeStandInHub } from "./runtimeFixture";

const MODEL_COUNT = 40;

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
      writeStandInHub(moduleDir(), {
        tree: [{ path: "checkpoints/2000/pretrained_model/model.safetensors", size: 4 * 1024 * 1024 }],
        writes: [
          { path: "checkpoints/2000/pretrained_model/model.safetensors", bytes: 1024 * 1024, sleep: 1.5 },
          { path: "checkpoints/2000/pretrained_model/model.safetensors", bytes: 1024 * 1024, sleep: 1.5 },
          { path: "checkpoints/2000/pretrained_model/model.safetensors", bytes: 2 * 1024 * 1024, sleep: 1.5 },
        ],
      });
      await openRoute(session, "/desktop/models/");
      await waitForText(session, "Your AI Models");
      await pressButton(session, "Download Model");
      await typeInto(session, "#download-model-repo", "https://huggingface.co/kestrova/fresh-policy.git");
      await pressButton(session, "Download");
      const seen = new Set<string>();
      await eventually(
        "the dialog closed after the download",
        async () => {
          const progress = await session.execute<string | null>(`return document.querySelector("[data-download-progress]")?.textContent ?? null`);
          if (progress) seen.add(progress);
          return (await session.execute<boolean>(`return document.querySelector("[data-dialog=download-model]") === null`)) && seen.size > 0;
        },
        120_000,
      );
      expect([...seen].some((p) => p !== "0%" && p !== "100%")).toBe(true);
      await waitForText(session, "Model download complete.");
      await eventually("the downloaded model listed", async () => (await modelCards(session)).includes("fresh-policy"));
      expect(existsSync(join(cache(), "fresh-policy", "checkpoints", "2000", "pretrained_model", "model.safetensors"))).toBe(true);
    }));
});
