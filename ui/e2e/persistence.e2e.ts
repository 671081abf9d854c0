import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { eventually, Harness, type Session } from "./harness";

const STORAGE_KEY = "REACT_QUERY_OFFLINE_CACHE";
const TOKEN = "kiosk-token-5f2c9e";
const PASSWORD = "ap-pass-71b0";

function restored(session: Session) {
  return eventually("the store's restore", () =>
    session.execute<boolean>("return !!window.__QUORIN_TEST_STORE__ && !window.__QUORIN_TEST_STORE__.isRestoring()"),
  );
}

describe("persisted snapshot", () => {
  const harness = new Harness();
  beforeAll(() => harness.start());
  afterAll(() => harness.stop());

  it("survives a restart of the program with its secrets only in protected form", async () => {
    await harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await restored(session);
      await session.execute(
        `const store = window.__QUORIN_TEST_STORE__;
         store.setPairedRobotConnection("kiosk-e2e", { nickname: "kiosk-e2e", host: "127.0.0.1", port: 42112,
           token: arguments[0], robotType: "kestrova", robotName: "Kiosk", pairedAt: 1 });
         store.setAccessPointPassword(arguments[1]);`,
        TOKEN,
        PASSWORD,
      );
      const text = await eventually("the written snapshot", async () => {
        const stored = await session.execute<string | null>(`return localStorage.getItem("${STORAGE_KEY}")`);
        return stored && stored.includes("kiosk-e2e") && stored.includes("access-point") ? stored : undefined;
      });
      expect(text).not.toContain(TOKEN);
      expect(text).not.toContain(PASSWORD);
      const queries = JSON.parse(text).clientState.queries as { queryKey: string[]; state: { data: unknown } }[];
      const paired = queries.find((q) => q.queryKey[0] === "paired-robot-connections")!;
      const sealed = (paired.state.data as Record<string, { token: { $protected: string } }>)["kiosk-e2e"].token;
      // The core turns the stored form back into the token.
      expect(await session.invoke("unprotect_secret", { protected: sealed.$protected })).toEqual({ ok: TOKEN });
    });

    await harness.withProgram([], async (session) => {
      await session.waitForPath("/desktop/");
      await restored(session);
      const connections = await session.execute<Record<string, { token?: string; host: string }>>(
        "return window.__QUORIN_TEST_STORE__.getPairedRobotConnections()",
      );
      expect(connections["kiosk-e2e"]).toMatchObject({ host: "127.0.0.1", token: TOKEN });
      expect(await session.execute("return window.__QUORIN_TEST_STORE__.getAccessPointPassword()")).toBe(PASSWORD);
    });
  });
});
