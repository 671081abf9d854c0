import { useEffect, useRef, useState } from "react";
import { toast } from "react-toastify";
import { Box, Copy } from "lucide-react";
import { toastSuccessDefaults } from "@/lib/toast";
import { Spinner } from "@/components/Spinner";
import { CutText, WholeTextOnHover } from "@/components/CutText";
import { AiModelsToolbar } from "@/models/AiModelsToolbar";
import { useGetAiModelsInfinite } from "@/models/aiModels";
import { SelectedModelPanel } from "@/models/SelectedModelPanel";

import { useGetRemoteConfig } from "@/robots/remoteConfig";
import { AiRuntimeGate } from "./AiRuntimeGate";
import type { AiModel, OwnedRobotWithRobot } from "@/lib/records";

const PAGE_SIZE = 20;

function ModelsOfRobot({ robot }: { robot: OwnedRobotWithRobot }) {
  const pages = useGetAiModelsInfinite(PAGE_SIZE, true);
  const remote = useGetRemoteConfig({ nickname: robot.nickname });
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const marker = useRef<HTMLDivElement>(null);

  const models: AiModel[] = (pages.data?.pages ?? []).flatMap((page) => page.data);
  const selected = models.find((model) => model.id === selectedId);
  const { hasNextPage, isFetchingNextPage, fetchNextPage } = pages;

  useEffect(() => {
    const element = marker.current;
    if (!element || !hasNextPage || isFetchingNextPage) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) void fetchNextPage();
      },
      { rootMargin: "200px" },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [hasNextPage, isFetchingNextPage, fetchNextPage]);

  const copy = async (path: string) => {
    await navigator.clipboard.writeText(path);
    toast.success("Copied to clipboard", toastSuccessDefaults);
  };

  return (
    <div className="flex flex-col gap-6">
      <div className="flex flex-wrap items-center justify-between gap-4 rounded-2xl border border-slate-700 bg-slate-800/60 p-5">
        <div>
          <h2 className="text-lg font-semibold text-white">AI Models</h2>
          <p className="text-sm text-slate-400">Synced from your local cache directory.</p>
        </div>
        <AiModelsToolbar refetchAction={pages.refetch} />
      </div>
      <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3" data-testid="robot-models">
        {pages.isLoading ? (
          <div className="col-span-full flex items-center gap-3 text-slate-300">
            <Spinner color="yellow" width="w-6" height="h-6" />
            Loading AI models...
          </div>
        ) : (
          models.map((model) => (
            <WholeTextOnHover key={model.id} id={`robot-model-name-${model.id}`} text={model.name}>
            <div
              role="button"
              tabIndex={0}
              data-testid="robot-model-card"
              data-selected={model.id === selectedId}
              onClick={() => setSelectedId(model.id)}
              onKeyDown={(event) => {
                if (event.key === "Enter" || event.key === " ") setSelectedId(model.id);
              }}
              className={`flex cursor-pointer flex-col gap-2 rounded-2xl border p-4 ${
                model.id === selectedId ? "border-yellow-400 bg-slate-700/60" : "border-slate-700 bg-slate-800/60 hover:border-slate-500"
              }`}
            >
              <div className="flex items-center gap-2 text-white">
                <Box className="h-5 w-5 shrink-0 text-yellow-400" aria-hidden />
                <CutText text={model.name} className="font-semibold" />
              </div>
              <div className="flex items-center gap-2 text-xs text-slate-400">
                <span>Path:</span>
                <span className="min-w-0 flex-1 truncate">{model.model_path}</span>
                <button
                  type="button"
                  onClick={(event) => {
                    event.stopPropagation();
                    void copy(model.model_path);
                  }}
                  className="flex shrink-0 items-center gap-1 rounded border border-slate-600 px-2 py-0.5 text-slate-200 hover:bg-slate-700"
                >
                  <Copy className="h-3 w-3" aria-hidden />
                  Copy
                </button>
              </div>
            </div>
            </WholeTextOnHover>
          ))
        )}
      </div>
      {!pages.isLoading && models.length === 0 && (
        <p className="text-slate-400" data-testid="robot-models-empty">
          No AI models found. Click refresh to sync from your cache directory.
        </p>
      )}
      <div ref={marker} />
      {isFetchingNextPage && <p className="text-sm text-slate-400">Loading more models...</p>}
      {selected && (
        <SelectedModelPanel model={selected} ownedRobot={robot} remoteConfig={remote.data} onClearAction={() => setSelectedId(null)} />
      )}
    </div>
  );
}

export function RobotAiModelsTab({ robot }: { robot: OwnedRobotWithRobot }) {
  return (
    <AiRuntimeGate
      title="AI runtime modules required"
      description="Install the desktop AI runtime modules before running AI models on this robot."
      actionLabel="Install AI Modules"
    >
      <ModelsOfRobot robot={robot} />
    </AiRuntimeGate>
  );
}
