import type { ReactNode } from "react";
import { Wrench } from "lucide-react";
import { LinkButton } from "@/components/LinkButton";
import { useDesktopExtrasStatus } from "@/runtime/desktopExtras";
import { ExtrasInstallSteps, useExtrasInstall } from "@/runtime/extrasInstall";

// True when a missing entry belongs to the base runtime, which the extras cannot be added to.
export function baseRuntimeMissing(missing: readonly string[]): boolean {
  return missing.some((entry) => entry.includes("modules/lerobot-quorin") || entry.includes(".venv"));
}

// Shows its content once the desktop AI runtime modules are installed, else offers their
// installation.
export function AiRuntimeGate({
  children,
  title = "AI runtime modules required",
  description = "Install the desktop AI runtime modules before running AI models.",
  actionLabel = "Install AI Modules",
  className = "",
}: {
  children: ReactNode;
  title?: string;
  description?: string;
  actionLabel?: string;
  className?: string;
}) {
  const status = useDesktopExtrasStatus();
  const install = useExtrasInstall(() => status.refetch());
  if (status.isLoading) {
    return <div className={`rounded-2xl border border-slate-700 bg-slate-800/60 p-6 text-slate-300 ${className}`}>Checking AI runtime modules...</div>;
  }
  if (status.data?.installed === true) return <>{children}</>;
  const missing = status.data?.missing ?? [];
  const baseMissing = baseRuntimeMissing(missing);
  const run = () => install.run({ check: baseMissing ? "pending" : "success" });
  return (
    <div className={`flex flex-col gap-3 rounded-2xl border border-slate-700 bg-slate-800/60 p-6 ${className}`} data-testid="ai-runtime-gate">
      <div className="flex items-center gap-3">
        <Wrench className="h-6 w-6 text-yellow-400" aria-hidden />
        <h2 className="text-lg font-semibold text-white">{title}</h2>
      </div>
      <p className="text-sm text-slate-400">{description}</p>
      {missing.length > 0 && <p className="text-sm text-slate-300">Missing: {missing.join(", ")}</p>}
      {baseMissing && <p className="text-sm text-red-400">Base runtime is missing. Run the initial setup first.</p>}
      <div className="flex items-center justify-between gap-3">
        <button
          type="button"
          disabled={install.pending || baseMissing}
          onClick={run}
          className="rounded-lg bg-yellow-500 px-4 py-2 text-sm font-semibold text-black hover:bg-yellow-400 disabled:opacity-50"
        >
          {install.pending ? "Installing..." : actionLabel}
        </button>
        {baseMissing && (
          <LinkButton href="/desktop/setup" className="text-sm text-yellow-400 hover:underline">
            Open Setup
          </LinkButton>
        )}
      </div>
      <ExtrasInstallSteps state={install} />
    </div>
  );
}
