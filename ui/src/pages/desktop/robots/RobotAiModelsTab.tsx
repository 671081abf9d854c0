import { useState } from "react";
import { useLoadMore } from "@/lib/useLoadMore";
import { Spinner } from "@/components/Spinner";
import { AiModelsToolbar } from "@/models/AiModelsToolbar";
import { useGetAiModelsInfinite } from "@/models/aiModels";
import { ModelCard } from "@/models/ModelCard";
import { SelectedModelPanel } from "@/models/SelectedModelPanel";

import { useGetRemoteConfig } from "@/robots/remoteConfig";
import { AiRuntimeGate } from "./AiRuntimeGate";
import type { AiModel, OwnedRobotWithRobot } from "@/lib/records";

const PAGE_SIZE = 20;

function ModelsOfRobot({ robot }: { robot: OwnedRobotWithRobot }) {
  const pages = useGetAiModelsInfinite(PAGE_SIZE, true);
  const remote = useGetRemoteConfig({ nickname: robot.nickname });
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const marker = useLoadMore<HTMLDivElement>(pages);

  const models: AiModel[] = (pages.data?.pages ?? []).flatMap((page) => page.data);
  const selected = models.find((model) => model.id === selectedId);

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
            <ModelCard key={model.id} model={model} path={model.model_path} selected={model.id === selectedId} onSelect={() => setSelectedId(model.id)} />
          ))
        )}
      </div>
      {!pages.isLoading && models.length === 0 && (
        <p className="text-slate-400" data-testid="robot-models-empty">
          No AI models found. Click refresh to sync from your cache directory.
        </p>
      )}
      <div ref={marker} data-load-more aria-hidden="true" className="h-px" />
      {pages.isFetchingNextPage && <p className="text-sm text-slate-400">Loading more models...</p>}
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
