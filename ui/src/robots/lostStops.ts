// The stops the page sent for a robot's remote run (teleoperation, a model) whose answer no load
// of the page has seen yet, kept in the page's session storage. A page loaded anew while such a
// stop was on its way sends it again before it reads the core's runs: the core takes a run's
// calls in the order they came, so the stop sent again answers once the run has ended, and the
// new page never reads a run as running that a Stop of the page had already ended.

import type { RemoteControlType } from "@/store/remoteRobotState";

type RunKind = Exclude<RemoteControlType, "none">;

interface SentStop {
  // Which load of the page sent it, and which stop of that load it is.
  load: string;
  id: number;
  kind: RunKind;
  nickname: string;
}

const KEY = "quorin.unansweredStops";
const LOAD = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
let sentHere = 0;

function sentStops(): SentStop[] {
  try {
    const kept: unknown = JSON.parse(window.sessionStorage.getItem(KEY) ?? "[]");
    return Array.isArray(kept) ? (kept as SentStop[]) : [];
  } catch {
    return [];
  }
}

function keep(stops: SentStop[]): void {
  try {
    if (stops.length === 0) window.sessionStorage.removeItem(KEY);
    else window.sessionStorage.setItem(KEY, JSON.stringify(stops));
  } catch {
    // A page without session storage sends its stops all the same.
  }
}

// Sends the stop (`send` makes its call at once), noted until its answer arrives.
export async function sendStop<T>(kind: RunKind, nickname: string, send: () => Promise<T>): Promise<T> {
  sentHere += 1;
  const mine: SentStop = { load: LOAD, id: sentHere, kind, nickname };
  keep([...sentStops(), mine]);
  try {
    return await send();
  } finally {
    keep(sentStops().filter((stop) => stop.load !== LOAD || stop.id !== mine.id));
  }
}

// Sends again every stop that an earlier load of the page sent and never saw answered; what it
// answers settles once the core has answered them all (a failure included). Null when there is
// none.
export function sendLostStopsAgain(send: (kind: RunKind, nickname: string) => Promise<unknown>): Promise<void> | null {
  const lost = sentStops().filter((stop) => stop.load !== LOAD);
  if (lost.length === 0) return null;
  const runs = new Map(lost.map((stop) => [`${stop.kind}:${stop.nickname}`, stop]));
  return Promise.all(
    [...runs.values()].map((run) => {
      const again = sendStop(run.kind, run.nickname, () => send(run.kind, run.nickname));
      // The stop sent again stands for the lost ones of its run from now on.
      keep(sentStops().filter((stop) => !(stop.load !== LOAD && stop.kind === run.kind && stop.nickname === run.nickname)));
      return again.catch((error: unknown) => console.error(`Failed to stop ${run.kind} of ${run.nickname} again:`, error));
    }),
  ).then(() => undefined);
}
