import { RefreshCw } from "lucide-react";
import { errorText } from "@/lib/bridge";
import { toast, toastErrorDefaults } from "@/lib/toast";
import { useSyncAiModelsFromCache } from "./aiModels";
import { DownloadModelButton } from "./DownloadModelButton";

export interface AiModelsToolbarProps {
  // Reads the list of models again: after a download, and after a sync that succeeded.
  refetchAction: () => Promise<unknown>;
}

// The AI models' toolbar: Download Model, and Refresh, which syncs the models with the local
// cache folder and then reads the list again; a sync that fails says why and leaves the list.
export function AiModelsToolbar({ refetchAction }: AiModelsToolbarProps) {
  const sync = useSyncAiModelsFromCache();

  const refresh = async () => {
    try {
      await sync.mutateAsync();
    } catch (error) {
      console.error("Failed to sync AI models:", error);
      toast.error(`Failed to sync AI models: ${errorText(error)}`, toastErrorDefaults);
      return;
    }
    await refetchAction();
  };

  return (
    <div className="flex items-center gap-3">
      <DownloadModelButton onCompleteAction={() => void refetchAction()} />
      <button
        type="button"
        disabled={sync.isPending}
        onClick={() => void refresh()}
        className="flex items-center gap-2 rounded-lg border border-slate-600 px-4 py-2 text-sm font-medium text-white hover:bg-slate-700 disabled:opacity-50"
      >
        <RefreshCw className={`h-4 w-4 ${sync.isPending ? "animate-spin" : ""}`} aria-hidden />
        {sync.isPending ? "Syncing..." : "Refresh"}
      </button>
    </div>
  );
}
