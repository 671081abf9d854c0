import { useCallback, useRef, useState } from "react";
import { errorText, isInShell } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { useBringIntoView } from "@/lib/bringIntoView";
import { inWords } from "@/lib/inWords";
import { useCoreEvent } from "@/lib/useEvent";
import { LinkButton } from "@/components/LinkButton";
import { FailureText } from "@/components/FailureDetails";
import { Spinner } from "@/components/Spinner";
import { queryClient } from "@/store/queryClient";
import { LEROBOT_UPDATE_STATUS_KEY } from "@/store/keys";
import { recheckDesktopExtras } from "@/runtime/desktopExtras";
import { markSetupStatusOld, useSetupStatus, type SetupStatusCheck } from "@/runtime/setupStatus";
import { StepProgressBar } from "@/runtime/StepProgressBar";
import { StepRows } from "@/runtime/StepRows";
import { SETUP_STEPS } from "@/runtime/steps";
import {
  applyProgress,
  checked,
  initialSetupState,
  runFailed,
  runStarted,
  runSucceeded,
  type RunMode,
  type SetupPageState,
} from "@/runtime/setupPageState";

// The page as this visit's status check leaves it.
function checkedBy(state: SetupPageState, check: SetupStatusCheck): SetupPageState {
  if (!check.failed) return checked(state, check.status?.installed === true);
  return { ...checked(state, false), errorText: `Setup status check failed: ${inWords(errorText(check.error))}` };
}

export default function Page() {
  // The start page's status check of a moment ago, when it led here, is this visit's check.
  const check = useSetupStatus("Setup status check failed:");
  const [state, setState] = useState<SetupPageState>(() => (check.answered ? checkedBy(initialSetupState, check) : initialSetupState));
  // Only the first answer moves the page: its runs report themselves.
  if (check.answered && !state.ready) setState((s) => checkedBy(s, check));
  // The latest state for the run handlers, which outlive the render that started them.
  const current = useRef(state);
  current.current = state;

  const listening = useCoreEvent("setup:progress", (event) => {
    if (event.payload && typeof event.payload.step === "string") setState((s) => applyProgress(s, event.payload));
  }, isInShell());

  const run = useCallback(async (mode: RunMode) => {
    const installedAtStart = current.current.installed;
    setState((s) => runStarted(s, mode));
    try {
      if (mode === "update") {
        await core.setup_reset();
        await queryClient.refetchQueries({ queryKey: LEROBOT_UPDATE_STATUS_KEY });
      } else {
        await core.setup_run({ force: installedAtStart });
      }
      setState((s) => runSucceeded(s, mode, installedAtStart));
    } catch (error) {
      setState((s) => runFailed(s, error));
    } finally {
      void recheckDesktopExtras();
      void markSetupStatusOld();
    }
  }, []);

  // A failure that arrives is brought into view from its top, above the actions pinned at the
  // foot, with its disclosure where a click reaches it.
  const failure = useRef<HTMLDivElement>(null);
  useBringIntoView(failure, `${state.errorText ?? ""}\n${state.errorCause ?? ""}`, Boolean(state.errorText));

  if (!state.ready) return <div className="h-screen bg-gradient-to-br from-slate-900 via-slate-800 to-slate-900" />;

  const { running, installed, completed, log, stepStatus } = state;
  return (
    // The card is centred while it fits the window; a taller one scrolls, from its top.
    <div className="h-screen overflow-y-auto bg-gradient-to-br from-slate-900 via-slate-800 to-slate-900" data-page="Setup" data-page-area>
      <div className="flex min-h-full items-center justify-center p-4 sm:p-8">
      <div className="w-full max-w-2xl rounded-2xl border border-slate-700 bg-slate-800/80 p-6 shadow-xl sm:p-8">
        <div className="flex items-center gap-4">
          <img src="/assets/logo/KestrovaLogo.png" alt="Kestrova Logo" width={56} height={56} className="logo-glow" />
          <h1 className="text-2xl font-bold text-white">Prepare the local robot runtime</h1>
        </div>
        <p className="mt-4 text-sm text-slate-300">
          We will download lerobot-quorin, create the Python environment, and configure the runtime tools. This can take
          several minutes depending on your connection and machine.
        </p>
        <StepProgressBar steps={SETUP_STEPS} statuses={stepStatus} className="mt-6" />
        <StepRows steps={SETUP_STEPS} statuses={stepStatus} numbered />
        {state.errorText && (
          <div ref={failure} className="mt-4 scroll-mt-4 rounded-lg border border-red-500/60 bg-red-500/10 px-4 py-3 text-sm text-red-300" data-error="setup">
            <FailureText text={state.errorText} className="font-semibold" data-error-summary />
            {state.errorCause && <FailureText text={state.errorCause} className="mt-1" data-error-cause />}
          </div>
        )}
        {/* The actions stay at the window's foot while the card is taller than the window. */}
        <div className="sticky bottom-0 z-10 -mx-2 mt-4 flex flex-wrap items-center gap-3 rounded-lg bg-slate-800 px-2 py-2" data-setup-actions>
          <button
            type="button"
            disabled={running || !listening}
            title={installed ? "Repairs the setup without deleting existing modules." : "Install the robot runtime for the first time."}
            onClick={() => void run("repair")}
            data-action="setup-run"
            className="rounded-lg bg-orange-500 px-4 py-2 font-medium text-white hover:bg-orange-400 disabled:opacity-50"
          >
            {running ? "Setting up..." : installed ? "Repair modules" : "Install modules"}
          </button>
          {running && (
            <span className="flex items-center gap-2 text-sm text-slate-300">
              <Spinner width="w-4" height="h-4" color="yellow" />
              Running setup steps
            </span>
          )}
          {installed && (
            <button
              type="button"
              disabled={running || !listening}
              title="Redownloads all files from scratch, perfect after a larger update."
              onClick={() => void run("update")}
              className="rounded-lg border border-slate-600 px-4 py-2 font-medium text-white hover:bg-slate-700 disabled:opacity-50"
            >
              Update modules
            </button>
          )}
        </div>
        <div className="mt-6 border-t border-slate-700 pt-6">
          {completed && !running && (
            <LinkButton href="/desktop/" className="rounded-lg bg-green-600 px-4 py-2 font-medium text-white hover:bg-green-500">
              Go to desktop
            </LinkButton>
          )}
        </div>
        {log.length > 0 && (
          <div className="mt-6">
            <h2 className="text-sm font-semibold text-white">Setup log</h2>
            <div className="mt-2 flex max-h-48 flex-col gap-1 overflow-y-auto" data-setup-log>
              {log.map((line, i) => (
                <div key={i} className="break-words rounded border border-slate-700 bg-slate-900 px-3 py-1.5 font-mono text-xs text-slate-300">
                  {line}
                </div>
              ))}
            </div>
          </div>
        )}
      </div>
      </div>
    </div>
  );
}

