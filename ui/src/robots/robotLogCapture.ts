// What the robot logs panels show: per robot (bare nickname) the lines of its current or last
// teleoperation or inference run, from the moment its start was asked for. The events are
// listened to once for the page load, before anything starts, so that no line emitted after a
// start's request is lost; a panel that is shown later still has the lines since its start.

import { useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import type { UnlistenFn } from "@/lib/bridge";
import { listenEvent, type EventName } from "@/lib/events";
import { exitInWords } from "@/lib/inWords";
import { toast, toastInfoDefaults } from "@/lib/toast";
import { queryClient } from "@/store/queryClient";
import { REMOTE_ROBOT_ALL_STATE_KEY } from "@/store/keys";
import { setRemoteRobotState, type RemoteControlType, type RemoteRobotState } from "@/store/remoteRobotState";
import { bareNickname } from "./ownedRobots";
import { LINK_EVENTS, OUTPUT_EVENTS, appendLogLine, linkEventLine, outputEventLine, type LinkPayload } from "./robotLogs";

export interface RobotLogCapture {
  lines: string[];
  // From the start's request until the run has ended (stopped, failed or ended by itself).
  capturing: boolean;
  // How the last run ended, in words; undefined while it runs or before any run.
  ended?: string;
}

export type RobotLogCaptures = Record<string, RobotLogCapture>;

export const ROBOT_LOG_CAPTURES_KEY = ["robot-logs", "captures"] as const;

const EMPTY: RobotLogCapture = { lines: [], capturing: false };

export function getRobotLogCaptures(): RobotLogCaptures {
  return queryClient.getQueryData<RobotLogCaptures>(ROBOT_LOG_CAPTURES_KEY) ?? {};
}

export function getRobotLogCapture(nickname: string): RobotLogCapture {
  return getRobotLogCaptures()[nickname] ?? EMPTY;
}

function update(change: (all: RobotLogCaptures) => RobotLogCaptures): void {
  queryClient.setQueryData<RobotLogCaptures>(ROBOT_LOG_CAPTURES_KEY, (all) => change(all ?? {}));
}

// A start is about to be asked for: the robot's lines begin anew.
export function beginCapture(nickname: string): void {
  update((all) => ({ ...all, [nickname]: { lines: [], capturing: true } }));
}

// The run has ended: its lines stay, with how it ended.
export function endCapture(nickname: string, ended: string): void {
  update((all) => ({ ...all, [nickname]: { ...(all[nickname] ?? EMPTY), capturing: false, ended } }));
}

function appendTo(nickname: string, line: string): void {
  update((all) => {
    const capture = all[nickname] ?? EMPTY;
    return { ...all, [nickname]: { ...capture, lines: appendLogLine(capture.lines, line) } };
  });
}

export function useRobotLogCapture(nickname: string): RobotLogCapture {
  const { data } = useQuery({
    queryKey: ROBOT_LOG_CAPTURES_KEY,
    queryFn: getRobotLogCaptures,
    initialData: getRobotLogCaptures,
    staleTime: Infinity,
    gcTime: Infinity,
  });
  return data?.[nickname] ?? EMPTY;
}

// A child's end as the core reports it on its output: "[arm] Teleop process terminated
// (code=Some(1), signal=None)".
export interface ChildEnd {
  nickname: string;
  controlType: RemoteControlType;
  how: string;
}

const TERMINATED: Record<string, { controlType: RemoteControlType; text: string }> = {
  "teleop-log": { controlType: "teleop", text: "Teleop process terminated" },
  "inference-log": { controlType: "inference", text: "Inference process terminated" },
};

const optional = (text: string): number | null => (text === "None" ? null : Number(/-?\d+/.exec(text)?.[0]));

export function childEndOf(event: string, line: unknown): ChildEnd | undefined {
  const kind = TERMINATED[event];
  if (!kind || typeof line !== "string" || !line.startsWith("[")) return undefined;
  const tail = ` ${kind.text} (`;
  const at = line.lastIndexOf(`]${tail}`);
  if (at < 1) return undefined;
  const found = /^code=(Some\(-?\d+\)|None), signal=(Some\(\d+\)|None)\)$/.exec(line.slice(at + 1 + tail.length));
  if (!found) return undefined;
  return { nickname: line.slice(1, at), controlType: kind.controlType, how: exitInWords(optional(found[1]), optional(found[2])) };
}

const KIND_LABEL: Record<string, string> = { teleop: "Teleop", inference: "Inference" };

// Clears the remote state of every robot whose bare nickname is the ended child's and whose
// control is of that kind; the stored nicknames it cleared.
export function clearEndedControl(nickname: string, controlType: RemoteControlType): string[] {
  const all = queryClient.getQueryData<Record<string, RemoteRobotState>>(REMOTE_ROBOT_ALL_STATE_KEY) ?? {};
  const cleared: string[] = [];
  for (const [stored, state] of Object.entries(all)) {
    if (bareNickname(stored) !== nickname || state.controlType !== controlType) continue;
    setRemoteRobotState({ nickname: stored, status: "none", controlType: "none" });
    cleared.push(stored);
  }
  return cleared;
}

// The robot's run has ended by itself (its termination line or its shutdown event, whichever
// comes first): its panel shows it stopped at once, keeps its lines and says how it ended, and
// a toast says so wherever the user is. The second report of the same end toasts nothing.
export function childEnded(end: ChildEnd, message = `${KIND_LABEL[end.controlType] ?? "Process"} process ended`): void {
  if (getRobotLogCaptures()[end.nickname]) endCapture(end.nickname, end.how);
  if (clearEndedControl(end.nickname, end.controlType).length > 0) {
    toast.info(`${message}: ${end.nickname} (${end.how})`, toastInfoDefaults);
  }
}

function route(event: EventName, payload: unknown): void {
  const captures = getRobotLogCaptures();
  const output = OUTPUT_EVENTS.includes(event);
  for (const [nickname, capture] of Object.entries(captures)) {
    // A run's own output may still come after its end was seen (its last lines); a link event
    // belongs to a run only while it runs.
    if (!capture.capturing && !output) continue;
    const line = output ? outputEventLine(payload, nickname) : linkEventLine(event, payload as LinkPayload, nickname);
    if (line !== undefined) appendTo(nickname, line);
  }
  if (output) {
    const end = childEndOf(event, payload);
    if (end) childEnded(end);
  }
}

// One registration of the twelve events for all users in the page load.
interface Subscription {
  active: boolean;
  unlisten: UnlistenFn[];
  ready: Promise<void>;
}

let users = 0;
let current: Subscription | undefined;

function subscribe(): Subscription {
  const subscription: Subscription = { active: true, unlisten: [], ready: Promise.resolve() };
  const names = [...LINK_EVENTS.map((e) => e.event), ...OUTPUT_EVENTS];
  subscription.ready = Promise.all(
    names.map((name) =>
      listenEvent(name, (event) => {
        if (subscription.active) route(name, event.payload);
      }).then(
        (stop) => {
          if (subscription.active) subscription.unlisten.push(stop);
          else stop();
        },
        (error) => console.error(`Failed to listen to ${name}:`, error),
      ),
    ),
  ).then(() => undefined);
  return subscription;
}

// Takes part in the page's one registration; the function returned gives it back.
export function acquireRobotLogEvents(): { ready: Promise<void>; release: () => void } {
  users += 1;
  current ??= subscribe();
  const mine = current;
  let released = false;
  return {
    ready: mine.ready,
    release: () => {
      if (released) return;
      released = true;
      users -= 1;
      if (users > 0 || current !== mine) return;
      mine.active = false;
      mine.unlisten.splice(0).forEach((stop) => stop());
      current = undefined;
    },
  };
}

// Settles once the page's registration is in place (at once when nothing listens).
export function robotLogEventsReady(): Promise<void> {
  return current?.ready ?? Promise.resolve();
}

// While mounted, the robot log events are listened to; true once they are (a start waits for
// that, or its first lines would reach no one).
export function useRobotLogEvents(): boolean {
  const [listening, setListening] = useState(false);
  useEffect(() => {
    const { ready, release } = acquireRobotLogEvents();
    let mounted = true;
    void ready.then(() => {
      if (mounted) setListening(true);
    });
    return () => {
      mounted = false;
      release();
      setListening(false);
    };
  }, []);
  return listening;
}
