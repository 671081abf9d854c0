import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { QueryClient } from "@tanstack/react-query";
import { persistQueryClientRestore, persistQueryClientSave, type Persister, type PersistedClient } from "@tanstack/react-query-persist-client";
import { createSyncStoragePersister } from "@tanstack/query-sync-storage-persister";
import { createSecretPersister, MAX_AGE_MS, persistOptions, STORAGE_KEY, type SecretCodec } from "./persistence";
import { isPersistedKey, PAIRED_ROBOT_CONNECTIONS_KEY, ACCESS_POINT_PASSWORD_KEY, SELECTED_ROBOT_KEY } from "./keys";
import { createQueryClient } from "./queryClient";

const NOW = 1_800_000_000_000;

// A codec standing in for the core's per-user protection: reversible, and refusing texts it did
// not make (another user's, or tampered ones).
function fakeCodec(): SecretCodec & { protectCalls: string[] } {
  const protectCalls: string[] = [];
  return {
    protectCalls,
    protect: async (plain) => {
      protectCalls.push(plain);
      return `sealed:${btoa(plain)}`;
    },
    unprotect: async (text) => {
      if (!text.startsWith("sealed:")) throw "Failed to unprotect secret: not ours";
      return atob(text.slice("sealed:".length));
    },
  };
}

const paired = {
  kiosk1: { nickname: "kiosk1", host: "192.0.2.10", port: 42112, token: "tok-1", robotType: "kestrova", robotName: "K1", pairedAt: 1 },
};

function entry(key: readonly unknown[], data: unknown, updatedAt = NOW - 1000) {
  return {
    queryKey: key,
    queryHash: JSON.stringify(key),
    state: {
      data,
      dataUpdateCount: 1,
      dataUpdatedAt: updatedAt,
      error: null,
      errorUpdateCount: 0,
      errorUpdatedAt: 0,
      fetchFailureCount: 0,
      fetchFailureReason: null,
      fetchMeta: null,
      isInvalidated: false,
      status: "success",
      fetchStatus: "idle",
    },
  };
}

function snapshot(fields: Partial<PersistedClient> & { queries?: unknown[] }): string {
  const { queries = [], ...rest } = fields;
  return JSON.stringify({ buster: "", timestamp: NOW, clientState: { mutations: [], queries }, ...rest });
}

function storedPersister(codec: SecretCodec = fakeCodec()): Persister {
  return createSecretPersister(
    createSyncStoragePersister({ storage: window.localStorage, key: STORAGE_KEY, throttleTime: 1000 }),
    codec,
    { now: () => NOW },
  );
}

async function restore(persister: Persister, client = new QueryClient()) {
  await persistQueryClientRestore({ queryClient: client, persister, maxAge: MAX_AGE_MS, buster: "" }).catch(() => {});
  return client;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"] });
  vi.setSystemTime(NOW);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("restore", () => {
  const ssids = ["wifi", "saved-ssids"];
  it.each([
    ["written 23 hours ago", { timestamp: NOW - 23 * 3_600_000 }, true, false],
    ["written exactly 24 hours ago", { timestamp: NOW - MAX_AGE_MS }, true, false],
    // Expired: only its paired kiosks would survive (below); the next write replaces it.
    ["written 24 hours and 1 ms ago", { timestamp: NOW - MAX_AGE_MS - 1 }, false, false],
    ["without a timestamp", { timestamp: undefined }, false, true],
    ["with another buster", { buster: "v2" }, false, true],
    ["without a buster", { buster: undefined }, false, true],
  ])("a snapshot %s is restored: %s", async (_, fields, restored, removed) => {
    window.localStorage.setItem(STORAGE_KEY, snapshot({ ...fields, queries: [entry(ssids, ["home"])] } as never));
    const client = await restore(storedPersister());
    expect(client.getQueryData(ssids)).toEqual(restored ? ["home"] : undefined);
    expect(window.localStorage.getItem(STORAGE_KEY) === null).toBe(removed);
  });

  it("keeps the paired kiosks of an expired snapshot and drops everything else", async () => {
    const sealed = { kiosk1: { ...paired.kiosk1, token: { $protected: `sealed:${btoa("tok-1")}` } } };
    window.localStorage.setItem(
      STORAGE_KEY,
      snapshot({ timestamp: NOW - 3 * MAX_AGE_MS, queries: [entry(PAIRED_ROBOT_CONNECTIONS_KEY, sealed), entry(ssids, ["home"])] }),
    );
    const client = await restore(storedPersister());
    expect(client.getQueryData(PAIRED_ROBOT_CONNECTIONS_KEY)).toEqual(paired);
    expect(client.getQueryData(ssids)).toBeUndefined();
  });

  it("discards unreadable storage and starts empty", async () => {
    window.localStorage.setItem(STORAGE_KEY, "{not json");
    const client = await restore(storedPersister());
    expect(client.getQueryCache().getAll()).toHaveLength(0);
    expect(window.localStorage.getItem(STORAGE_KEY)).toBeNull();
  });

  it.each([
    ["a protected token", { $protected: `sealed:${btoa("tok-1")}` }, "tok-1"],
    ["a token found in the clear", "tok-1", "tok-1"],
    ["a token protected under another key", { $protected: "foreign-key-text" }, undefined],
    ["a token of an unknown form", 42, undefined],
  ])("restores %s as %s", async (_, stored, expected) => {
    const data = { kiosk1: { ...paired.kiosk1, token: stored } };
    window.localStorage.setItem(STORAGE_KEY, snapshot({ queries: [entry(PAIRED_ROBOT_CONNECTIONS_KEY, data)] }));
    const client = await restore(storedPersister());
    const connection = client.getQueryData<typeof paired>(PAIRED_ROBOT_CONNECTIONS_KEY)!.kiosk1;
    expect(connection.token).toBe(expected);
    expect(connection.host).toBe("192.0.2.10");
  });

  it("restores an access-point password that cannot be unprotected as absent", async () => {
    window.localStorage.setItem(STORAGE_KEY, snapshot({ queries: [entry(ACCESS_POINT_PASSWORD_KEY, { $protected: "tampered" })] }));
    const client = await restore(storedPersister());
    expect(client.getQueryData(ACCESS_POINT_PASSWORD_KEY)).toBeUndefined();
  });

  it("lets an entry already in the cache keep its newer data", async () => {
    window.localStorage.setItem(STORAGE_KEY, snapshot({ queries: [entry(ssids, ["old"], NOW - 5000)] }));
    const client = new QueryClient();
    client.setQueryData(ssids, ["newer"], { updatedAt: NOW - 10 });
    await restore(storedPersister(), client);
    expect(client.getQueryData(ssids)).toEqual(["newer"]);
  });
});

describe("write", () => {
  async function save(client: QueryClient, persister: Persister) {
    await persistQueryClientSave({ queryClient: client, persister, buster: "", dehydrateOptions: persistOptions.dehydrateOptions });
  }

  it("stores only the persisted keys, whatever their status, with every secret protected", async () => {
    const codec = fakeCodec();
    const persister = storedPersister(codec);
    const client = createQueryClient();
    client.setQueryData(PAIRED_ROBOT_CONNECTIONS_KEY, paired);
    client.setQueryData(ACCESS_POINT_PASSWORD_KEY, "ap-secret-9");
    client.setQueryData(["owned-robot"], [{ id: "r1" }]);
    client.setQueryData(["setup", "desktop-extras", "x"], "not persisted");
    await client.prefetchQuery({ queryKey: SELECTED_ROBOT_KEY, queryFn: () => Promise.reject("no robot"), retry: false });
    await save(client, persister);
    await vi.advanceTimersByTimeAsync(1000);

    const text = window.localStorage.getItem(STORAGE_KEY)!;
    expect(text).not.toContain("tok-1");
    expect(text).not.toContain("ap-secret-9");
    const stored = JSON.parse(text);
    expect(stored.buster).toBe("");
    expect(stored.timestamp).toBe(NOW);
    const byKey = Object.fromEntries(stored.clientState.queries.map((q: { queryHash: string }) => [q.queryHash, q]));
    expect(Object.keys(byKey).sort()).toEqual(
      [JSON.stringify(ACCESS_POINT_PASSWORD_KEY), JSON.stringify(PAIRED_ROBOT_CONNECTIONS_KEY), JSON.stringify(SELECTED_ROBOT_KEY)].sort(),
    );
    expect(byKey[JSON.stringify(SELECTED_ROBOT_KEY)].state.status).toBe("error");
    expect(byKey[JSON.stringify(PAIRED_ROBOT_CONNECTIONS_KEY)].state.data.kiosk1.token).toEqual({ $protected: `sealed:${btoa("tok-1")}` });

    // And back again through the restore.
    const restored = await restore(storedPersister(codec));
    expect(restored.getQueryData(PAIRED_ROBOT_CONNECTIONS_KEY)).toEqual(paired);
    expect(restored.getQueryData(ACCESS_POINT_PASSWORD_KEY)).toBe("ap-secret-9");
  });

  it("never stores a secret that could not be protected", async () => {
    const codec: SecretCodec = { protect: () => Promise.reject("no key"), unprotect: () => Promise.reject("no key") };
    const client = createQueryClient();
    client.setQueryData(PAIRED_ROBOT_CONNECTIONS_KEY, paired);
    await save(client, storedPersister(codec));
    await vi.advanceTimersByTimeAsync(1000);
    const stored = JSON.parse(window.localStorage.getItem(STORAGE_KEY)!);
    const connection = stored.clientState.queries[0].state.data.kiosk1;
    expect(connection).not.toHaveProperty("token");
    expect(connection.host).toBe("192.0.2.10");
  });

  it("writes at most once per second, the latest snapshot, and protects an unchanged secret once", async () => {
    const codec = fakeCodec();
    const persister = storedPersister(codec);
    const client = createQueryClient();
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    client.setQueryData(PAIRED_ROBOT_CONNECTIONS_KEY, paired);
    await save(client, persister);
    for (const ssid of ["a", "b", "c"]) {
      client.setQueryData(["wifi", "saved-ssids"], [ssid]);
      await save(client, persister);
    }
    expect(setItem).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(setItem).toHaveBeenCalledTimes(1);
    expect(JSON.parse(window.localStorage.getItem(STORAGE_KEY)!).clientState.queries.some(
      (q: { state: { data: unknown } }) => JSON.stringify(q.state.data) === '["c"]',
    )).toBe(true);
    expect(codec.protectCalls).toEqual(["tok-1"]);
  });

  it("drops a failed write without retrying", async () => {
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    const client = createQueryClient();
    client.setQueryData(["wifi", "saved-ssids"], ["x"]);
    await save(client, storedPersister());
    await vi.advanceTimersByTimeAsync(1000);
    expect(setItem).toHaveBeenCalledTimes(1);
  });
});

describe("persisted keys", () => {
  it.each([
    [["wifi", "saved-ssids"], true],
    [["access-point", "enabled"], true],
    [["access-point", "ssid"], true],
    [["access-point", "password"], true],
    [["selected-robot"], true],
    [["paired-robot-connections"], true],
    [["setup", "desktop-extras"], true],
    [["setup", "desktop-extras", "x"], false],
    [["setup"], false],
    [["owned-robot"], false],
    [["app-mode"], false],
  ])("%j persisted: %s", (key, expected) => {
    expect(isPersistedKey(key)).toBe(expected);
  });

  it("are never dropped, while other unused entries go after ten minutes", async () => {
    const client = createQueryClient();
    client.setQueryData(["wifi", "saved-ssids"], ["home"]);
    client.setQueryData(["owned-robot"], []);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(client.getQueryData(["wifi", "saved-ssids"])).toEqual(["home"]);
    expect(client.getQueryData(["owned-robot"])).toBeUndefined();
  });
});
