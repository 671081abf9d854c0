import { useMemo, useRef, useState } from "react";
import { Bot, FolderOpen } from "lucide-react";
import { openerFailure, openPath } from "@/lib/opener";
import { toast, toastErrorDefaults } from "@/lib/toast";
import { useLoadMore } from "@/lib/useLoadMore";
import { LinkButton } from "@/components/LinkButton";
import { CutName, CutText, WholeTextOnHover } from "@/components/CutText";
import { Spinner } from "@/components/Spinner";
import { AIRuntimeCard } from "@/runtime/AIRuntimeCard";
import { useBringIntoView } from "@/lib/bringIntoView";
import { useDesktopExtrasStatus } from "@/runtime/desktopExtras";
import { bareNickname, useGetOwnedRobots } from "@/robots/ownedRobots";
import { useGetRemoteConfig } from "@/robots/remoteConfig";
import { AiModelsToolbar } from "./AiModelsToolbar";
import { displayPath, useGetAiModelCachePath, useGetAiModelsInfinite } from "./aiModels";
import { ModelCard } from "./ModelCard";
import { SelectedModelPanel } from "./SelectedModelPanel";

export const LIBRARY_PAGE_SIZE = 18;

export function ModelLibrary() {
  const extras = useDesktopExtrasStatus();
  const gated = extras.isLoading || (extras.data !== undefined && extras.data.installed === false);
  return (
    <div className="flex flex-col gap-6 p-8" data-page="AI Models">
      <div>
        <h1 className="text-2xl font-bold text-white">AI Models</h1>
        <p className="mt-1 text-sm text-slate-400">Browse and run AI models.</p>
      </div>
      {gated ? (
        <AIRuntimeCard
          title="AI Runtime"
          description="Install the desktop AI runtime modules before downloading or running AI models."
          showOpenModules={false}
        />
      ) : (
        <LibraryContent />
      )}
    </div>
  );
}

function LibraryContent() {
  const models = useGetAiModelsInfinite(LIBRARY_PAGE_SIZE, true);
  const cachePath = useGetAiModelCachePath();
  const robots = useGetOwnedRobots({ enabled: true });
  const [selectedModelId, setSelectedModelId] = useState<string | null>(null);
  const [selectedRobotId, setSelectedRobotId] = useState<string | null>(null);

  const rows = useMemo(() => models.data?.pages.flatMap((page) => page.data ?? []) ?? [], [models.data]);
  const selectedModel = rows.find((row) => row.id === selectedModelId);
  const robotList = robots.data ?? [];
  // The names the robot picker shows side by side: each keeps in view what tells it apart.
  const robotNames = robotList.map((robot) => `@${bareNickname(robot.nickname)}`);
  const selectedRobot = robotList.find((robot) => robot.id === selectedRobotId);
  const remoteConfig = useGetRemoteConfig({ nickname: selectedRobot?.nickname ?? "" });

  // The run section opens below the grid, often under the fold: it comes into view.
  const runSection = useRef<HTMLElement | null>(null);
  useBringIntoView(runSection, selectedModelId, selectedModel !== undefined);

  const marker = useLoadMore<HTMLDivElement>(models);

  const openCache = async () => {
    const folder = cachePath.data;
    if (!folder) return;
    try {
      await openPath(folder);
    } catch (error) {
      console.error(error);
      toast.error(openerFailure(error, "the model cache folder"), toastErrorDefaults);
    }
  };

  const selectModel = (id: string) => {
    setSelectedModelId(id);
    setSelectedRobotId(null);
  };

  return (
    <>
      <section className="flex flex-wrap items-center justify-between gap-4 rounded-2xl border border-slate-700 bg-slate-800 p-6">
        <div>
          <h2 className="text-lg font-semibold text-white">Your AI Models</h2>
          <div className="mt-1 flex items-center gap-3 text-sm text-slate-400">
            <span>Synced from your local cache directory.</span>
            <button type="button" onClick={() => void openCache()} className="flex items-center gap-1 rounded border border-slate-600 px-2 py-0.5 text-xs text-slate-200 hover:bg-slate-700">
              <FolderOpen className="h-3.5 w-3.5" />
              Open cache
            </button>
          </div>
        </div>
        <AiModelsToolbar refetchAction={models.refetch} />
      </section>

      {models.isLoading ? (
        <div className="flex items-center gap-2 text-slate-300">
          <Spinner color="yellow" />
          Loading AI models...
        </div>
      ) : rows.length === 0 ? (
        <p className="text-slate-400">No AI models found. Click refresh to sync from your cache directory.</p>
      ) : (
        <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-3" data-model-grid>
          {rows.map((row) => (
            <ModelCard key={row.id} model={row} path={displayPath(row, cachePath.data)} selected={row.id === selectedModelId} onSelect={() => selectModel(row.id)} copyPicks />
          ))}
        </div>
      )}
      <div ref={marker} data-load-more aria-hidden="true" className="h-px" />
      {models.isFetchingNextPage && <p className="text-sm text-slate-400">Loading more models...</p>}

      {selectedModel && (
        <section ref={runSection} className="scroll-mt-4 rounded-2xl border border-slate-700 bg-slate-800 p-6" data-section="run-model">
          <div className="flex items-center justify-between gap-4">
            <div>
              <h2 className="text-lg font-semibold text-white">Run Model</h2>
              <p className="text-sm text-slate-400">
                Select a robot to run: <span className="text-white [overflow-wrap:anywhere]">{selectedModel.name}</span>
              </p>
            </div>
            <button
              type="button"
              onClick={() => {
                setSelectedModelId(null);
                setSelectedRobotId(null);
              }}
              className="rounded-lg border border-slate-600 px-3 py-1.5 text-sm text-white hover:bg-slate-700"
            >
              Clear
            </button>
          </div>
          {robots.isLoading ? (
            <p className="mt-4 text-sm text-slate-400">Loading robots...</p>
          ) : robotList.length === 0 ? (
            <div className="mt-4 flex items-center gap-3 text-sm text-slate-400">
              <span>No robots found. Add or discover a robot first.</span>
              <LinkButton href="/desktop/robot" className="rounded-lg border border-slate-600 px-3 py-1.5 text-white hover:bg-slate-700">
                Discover Robots
              </LinkButton>
            </div>
          ) : (
            <div className="mt-4 grid grid-cols-2 gap-3 md:grid-cols-4">
              {robotList.map((robot) => (
                <WholeTextOnHover key={robot.id} id={`run-robot-${robot.id}`} text={`@${bareNickname(robot.nickname)} (${robot.robot?.name ?? "Robot"})`} className="flex">
                <button
                  type="button"
                  data-robot={robot.nickname ?? ""}
                  data-selected={robot.id === selectedRobotId}
                  onClick={() => setSelectedRobotId(robot.id)}
                  className={`flex w-full min-w-0 flex-col items-center gap-1 rounded-xl border p-4 ${
                    robot.id === selectedRobotId ? "border-orange-400 bg-orange-500/10" : "border-slate-700 hover:border-slate-500"
                  }`}
                >
                  <Bot className="h-6 w-6 text-orange-400" />
                  <CutName text={`@${bareNickname(robot.nickname)}`} among={robotNames} className="font-medium text-white" data-robot-name />
                  <CutText text={robot.robot?.name ?? "Robot"} className="max-w-full text-xs text-slate-400" />
                </button>
                </WholeTextOnHover>
              ))}
            </div>
          )}
          {selectedRobot && (
            <SelectedModelPanel
              model={selectedModel}
              ownedRobot={selectedRobot}
              remoteConfig={remoteConfig.data ?? null}
              onClearAction={() => setSelectedRobotId(null)}
            />
          )}
        </section>
      )}
    </>
  );
}
