import { useEffect, useRef } from "react";
import { useQuery } from "@tanstack/react-query";
import { core } from "@/lib/commands";
import type { CommandLogWithRobot } from "@/lib/records";

// The error text the core gives, at its next start, to the command-log row of a run whose
// process ended while no program watched it (a program killed or crashed mid-run).
export const ENDED_UNWATCHED = "Process ended while the program was not running; its exit status is unknown";

// The runs a page starts and watches, and the text that opens their command-log rows.
export type RunKind = "teleop" | "inference" | "kiosk-host";

const RUN_NAMES: Record<RunKind, string> = {
  teleop: "teleoperation",
  inference: "AI model run",
  "kiosk-host": "robot host run",
};

// The start of the command text of a robot's runs of one kind: the script, then the robot's bare
// nickname as its first option (the kiosk host runs once per device and names no robot).
export function runCommandText(kind: RunKind, nickname: string): string {
  switch (kind) {
    case "teleop":
      return `teleoperate.py --id=${nickname} --remote_ip=`;
    case "inference":
      return `inference.py --id=${nickname} --remote_ip=`;
    case "kiosk-host":
      return "Starting kiosk host: ";
  }
}

// Rows asked for at once. The listing's filter is a LIKE pattern, which ignores the case of
// ASCII letters and in which "%" and "_" of a nickname match other robots' rows too: the first
// row that holds the text itself is the one, on whichever page it comes.
const LOOKED_AT = 20;

export const lastRunKey = (kind: RunKind, nickname: string) => ["command-log", "last-run", kind, nickname] as const;

// The newest command-log row of the robot's runs of this kind; null when it has none.
export async function getLastRun(kind: RunKind, nickname: string): Promise<CommandLogWithRobot | null> {
  const text = runCommandText(kind, nickname);
  for (let number = 1; ; number += 1) {
    const page = await core.get_command_logs_paginated({ filters: { command: text }, pagination: { page: number, page_size: LOOKED_AT } });
    const found = page.data.find((row) => row.command.includes(text));
    if (found) return found;
    if (!page.has_next || page.data.length === 0) return null;
  }
}

export function endedUnwatched(row: CommandLogWithRobot | null | undefined): boolean {
  return !!row && row.status === "failed" && row.error_message === ENDED_UNWATCHED;
}

export function startedAtText(startedAt: string): string {
  const when = new Date(startedAt);
  if (Number.isNaN(when.getTime())) return startedAt;
  return when.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "medium" });
}

export function endedWithProgramText(kind: RunKind, startedAt: string): string {
  return (
    `The last ${RUN_NAMES[kind]} of this robot, started ${startedAtText(startedAt)}, ended with the program: ` +
    "the program was closed or stopped while it ran, so its exit status is unknown."
  );
}

// What the page says beside a run control about the robot's last run of this kind: the words
// when that run ended with the program (its row closed at a later start), nothing otherwise and
// nothing while a run is active. The row is read again whenever the control turns active or
// idle, so that a new run's row replaces it.
export function useLastRunEnded(kind: RunKind, nickname: string, active: boolean): string | undefined {
  const query = useQuery({
    queryKey: lastRunKey(kind, nickname),
    queryFn: () => getLastRun(kind, nickname),
    enabled: kind === "kiosk-host" || nickname !== "",
    retry: false,
  });
  const { refetch } = query;
  const was = useRef(active);
  useEffect(() => {
    if (was.current === active) return;
    was.current = active;
    void refetch();
  }, [active, refetch]);
  if (active || !endedUnwatched(query.data)) return undefined;
  return endedWithProgramText(kind, query.data!.started_at);
}

export function LastRunNote({ kind, nickname, active, className = "" }: { kind: RunKind; nickname: string; active: boolean; className?: string }) {
  const text = useLastRunEnded(kind, nickname, active);
  if (!text) return null;
  return (
    <p role="status" data-testid="last-run-ended" className={`rounded-lg border border-amber-500/60 bg-amber-500/10 px-3 py-2 text-sm text-amber-200 ${className}`}>
      {text}
    </p>
  );
}
