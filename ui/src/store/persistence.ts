import type { DehydratedState, QueryKey } from "@tanstack/react-query";
import type { PersistedClient, Persister } from "@tanstack/react-query-persist-client";
import { createSyncStoragePersister } from "@tanstack/query-sync-storage-persister";
import { isInShell } from "@/lib/bridge";
import { core } from "@/lib/commands";
import {
  ACCESS_POINT_PASSWORD_KEY,
  AreKeysEqual,
  PAIRED_ROBOT_CONNECTIONS_KEY,
  isPersistedKey,
} from "./keys";

export const STORAGE_KEY = "REACT_QUERY_OFFLINE_CACHE";
export const MAX_AGE_MS = 86_400_000;
export const BUSTER = "";
export const THROTTLE_MS = 1000;

// How a secret field looks in local storage: only the form the core protected for this user.
export interface ProtectedSecret {
  $protected: string;
}

export interface SecretCodec {
  protect(plain: string): Promise<string>;
  unprotect(protectedText: string): Promise<string>;
}

// The core's protection for the current user. Outside the program window there is none, and a
// secret is then never written at all.
export const coreSecretCodec: SecretCodec = {
  protect: (plain) =>
    isInShell() ? core.protect_secret({ plain }) : Promise.reject("No secret protection outside the program"),
  unprotect: (protectedText) =>
    isInShell()
      ? core.unprotect_secret({ protected: protectedText })
      : Promise.reject("No secret protection outside the program"),
};

type Dehydrated = DehydratedState["queries"][number];

function isProtected(value: unknown): value is ProtectedSecret {
  return (
    value !== null && typeof value === "object" && typeof (value as ProtectedSecret).$protected === "string"
  );
}

// One secret field of one entry: where it sits in the data, and how to put a value back.
interface SecretSlot {
  read(): unknown;
  write(value: unknown): void;
  drop(): void;
}

// The secret fields of an entry's data: every paired robot's token, and the access-point
// password itself. The data is a copy that the slots may change.
function secretSlots(key: QueryKey, holder: { data: unknown }): SecretSlot[] {
  if (AreKeysEqual(key, PAIRED_ROBOT_CONNECTIONS_KEY)) {
    const map = holder.data;
    if (map === null || typeof map !== "object") return [];
    return Object.keys(map as object).flatMap((nickname) => {
      const connection = (map as Record<string, unknown>)[nickname];
      if (connection === null || typeof connection !== "object" || !("token" in connection)) return [];
      const record = connection as Record<string, unknown>;
      return [
        {
          read: () => record.token,
          write: (value: unknown) => {
            record.token = value;
          },
          drop: () => {
            delete record.token;
          },
        },
      ];
    });
  }
  if (AreKeysEqual(key, ACCESS_POINT_PASSWORD_KEY)) {
    if (holder.data === undefined || holder.data === null) return [];
    return [
      {
        read: () => holder.data,
        write: (value: unknown) => {
          holder.data = value;
        },
        drop: () => {
          holder.data = undefined;
        },
      },
    ];
  }
  return [];
}

function copyQuery(query: Dehydrated): Dehydrated {
  return { ...query, state: { ...query.state, data: structuredClone(query.state.data) } };
}

// Wraps a stored snapshot's writer and reader so that secret fields cross local storage only
// in the protected form. The codec's answers are remembered for the page load, so that an
// unchanged secret is not protected again at every write.
export function createSecretPersister(
  inner: Persister,
  codec: SecretCodec = coreSecretCodec,
  options: { now?: () => number } = {},
): Persister {
  const now = options.now ?? Date.now;
  const protectedOf = new Map<string, string>();
  let generation = 0;

  async function protectQuery(query: Dehydrated): Promise<Dehydrated> {
    const copy = copyQuery(query);
    const holder = { data: copy.state.data };
    for (const slot of secretSlots(copy.queryKey, holder)) {
      const value = slot.read();
      if (typeof value !== "string") {
        if (!isProtected(value)) slot.drop();
        continue;
      }
      let sealed = protectedOf.get(value);
      if (sealed === undefined) {
        try {
          sealed = await codec.protect(value);
          protectedOf.set(value, sealed);
        } catch (error) {
          console.warn("A secret could not be protected and is not stored:", error);
          slot.drop();
          continue;
        }
      }
      slot.write({ $protected: sealed } satisfies ProtectedSecret);
    }
    copy.state = { ...copy.state, data: holder.data };
    return copy;
  }

  async function unprotectQuery(query: Dehydrated): Promise<Dehydrated> {
    const copy = copyQuery(query);
    const holder = { data: copy.state.data };
    for (const slot of secretSlots(copy.queryKey, holder)) {
      const value = slot.read();
      if (typeof value === "string") continue; // found in the clear: taken as it is, protected at the next write
      if (!isProtected(value)) {
        slot.drop();
        continue;
      }
      try {
        const plain = await codec.unprotect(value.$protected);
        protectedOf.set(plain, value.$protected);
        slot.write(plain);
      } catch (error) {
        console.warn("A stored secret could not be unprotected and is dropped:", error);
        slot.drop();
      }
    }
    copy.state = { ...copy.state, data: holder.data };
    return copy;
  }

  return {
    async persistClient(client: PersistedClient) {
      const mine = ++generation;
      const queries = await Promise.all(
        client.clientState.queries.filter((q) => isPersistedKey(q.queryKey)).map(protectQuery),
      );
      // A later snapshot has overtaken this one while its secrets were being protected.
      if (mine !== generation) return;
      await inner.persistClient({ ...client, clientState: { ...client.clientState, queries } });
    },

    async restoreClient() {
      const stored = await inner.restoreClient();
      if (!stored || typeof stored !== "object") return stored;
      let client = stored;
      // The paired kiosks keep their pairings past the age limit: the kiosk keeps their tokens
      // valid, so a desktop left unused for a while must not forget them.
      if (
        typeof client.timestamp === "number" &&
        client.timestamp > 0 &&
        client.buster === BUSTER &&
        now() - client.timestamp > MAX_AGE_MS
      ) {
        const paired = (client.clientState?.queries ?? []).filter((q) =>
          AreKeysEqual(q.queryKey, PAIRED_ROBOT_CONNECTIONS_KEY),
        );
        client = { timestamp: now(), buster: BUSTER, clientState: { mutations: [], queries: paired } };
      }
      const queries = await Promise.all(
        (client.clientState?.queries ?? []).filter((q) => isPersistedKey(q.queryKey)).map(unprotectQuery),
      );
      return { ...client, clientState: { ...client.clientState, mutations: [], queries } };
    },

    removeClient() {
      return inner.removeClient();
    },
  };
}

export function createLocalStoragePersister(storage: Storage | undefined = safeLocalStorage()): Persister {
  return createSecretPersister(
    createSyncStoragePersister({ storage, key: STORAGE_KEY, throttleTime: THROTTLE_MS }),
  );
}

function safeLocalStorage(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

// The writer and reader of the persisted snapshot over the window's local storage.
export const localStoragePersistor = createLocalStoragePersister();

export const persistOptions = {
  persister: localStoragePersistor,
  maxAge: MAX_AGE_MS,
  buster: BUSTER,
  dehydrateOptions: {
    // Persisted whatever their status.
    shouldDehydrateQuery: (query: { queryKey: QueryKey }) => isPersistedKey(query.queryKey),
    shouldDehydrateMutation: () => false,
  },
};
