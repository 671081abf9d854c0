import { useCallback, useEffect, useRef, useState } from "react";
import { core } from "@/lib/commands";
import { toast, toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults } from "@/lib/toast";
import { useRobotStatus } from "@/shell/RobotStatusProvider";
import { hostStep, initialHostFlags, pollAsked, type HostEffect, type HostFlags, type HostInput } from "./hostControl";
import { isLineOfRobot, kioskHostEvents } from "./kioskHostEvents";

export const HOST_POLL_MS = 3000;

// The page's clock in ms since the epoch: the run control's hold after a Stop is read on the
// same clock, so that a Start it takes once its hold has passed is never still within the
// host's own hold-off after the stop.
const pageNow = () => performance.timeOrigin + performance.now();

const TOAST_STYLES = { info: toastInfoDefaults, success: toastSuccessDefaults, error: toastErrorDefaults };

export function useKioskHostControl(nickname: string) {
  const { isRobotStarted, setIsRobotStarted } = useRobotStatus();
  const flags = useRef<HostFlags>(initialHostFlags(isRobotStarted));
  const [shown, setShown] = useState({ isStarting: false, isStopping: false });
  const nicknameRef = useRef(nickname);
  nicknameRef.current = nickname;
  // The answer of the start call that the last Start pressed made: true once the host runs.
  const lastStart = useRef<Promise<boolean> | null>(null);
  // The answer of the stop call that the last Stop pressed made.
  const lastStop = useRef<Promise<unknown> | null>(null);

  // One stable entry for every input; it reads the latest nickname and setter through refs.
  const step = useRef<(input: HostInput) => void>(() => {});
  step.current = (input: HostInput) => {
    const { flags: next, effects } = hostStep(flags.current, input);
    flags.current = next;
    setShown({ isStarting: next.isStarting, isStopping: next.isStopping });
    setIsRobotStarted(next.isRobotStarted);
    for (const effect of effects) run(effect);
  };
  const apply = useCallback((input: HostInput) => step.current(input), []);

  function run(effect: HostEffect) {
    const name = nicknameRef.current;
    if (effect.kind === "toast") {
      toast(effect.text, TOAST_STYLES[effect.style]);
    } else if (effect.kind === "console") {
      console.error(effect.text, effect.detail);
    } else if (effect.command === "start") {
      lastStart.current = core.start_kiosk_host({ nickname: name }).then(
        () => {
          apply({ kind: "start-answered" });
          return true;
        },
        (error) => {
          apply({ kind: "start-rejected", error });
          return false;
        },
      );
    } else if (effect.command === "stop") {
      lastStop.current = core.stop_kiosk_host({ nickname: name }).catch((error) => apply({ kind: "stop-rejected", error }));
    } else {
      core.stop_kiosk_host({ nickname: name })
        .catch((error) => apply({ kind: "auto-stop-rejected", error }))
        .finally(() => apply({ kind: "auto-stop-settled" }));
    }
  }

  useEffect(() => {
    const mine = (payload: { nickname?: string }) => payload?.nickname === nickname;
    const removers = [
      kioskHostEvents.listenStartRobot((p) => mine(p) && apply({ kind: "start-event" })),
      kioskHostEvents.listenStopRobot((p) => mine(p) && apply({ kind: "stop-event", now: pageNow() })),
      kioskHostEvents.listenStopRobotError((p) => mine(p) && apply({ kind: "stop-error-event", error: p.error })),
      kioskHostEvents.listenHostLog((line) => {
        if (isLineOfRobot(line, nickname)) apply({ kind: "log", line, nickname });
      }),
    ];
    return () => removers.forEach((remove) => remove());
  }, [nickname, apply]);

  const { isStopping } = shown;
  useEffect(() => {
    let live = true;
    const poll = () => {
      const asked = pollAsked(flags.current);
      core.is_kiosk_host_active({ nickname }).then(
        (active) => live && apply({ kind: "poll", active: active === true, now: pageNow(), asked }),
        () => live && apply({ kind: "poll-rejected", asked }),
      );
    };
    poll();
    const timer = window.setInterval(poll, HOST_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [nickname, isRobotStarted, isStopping, apply]);

  return {
    isRobotStarted,
    isStarting: shown.isStarting,
    isStopping: shown.isStopping,
    // Settles once the start call has answered (false when it made none or was refused); `sent`
    // hears that the call has gone to the core, so that a Stop pressed before the answer goes
    // right after it (the core takes them in that order).
    handleStartRobot: (sent?: () => void): Promise<boolean> => {
      lastStart.current = null;
      apply({ kind: "start-pressed", now: pageNow() });
      if (lastStart.current) sent?.();
      return lastStart.current ?? Promise.resolve(false);
    },
    // Settles once the stop call it made has answered, so that the control says "Stopping..."
    // until then; a Stop kept for later, or one already under way, makes none.
    handleStopRobot: (): Promise<unknown> | undefined => {
      lastStop.current = null;
      apply({ kind: "stop-pressed" });
      return lastStop.current ?? undefined;
    },
  };
}
