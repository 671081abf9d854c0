import { Box, Copy } from "lucide-react";
import { failureMessage } from "@/lib/failure";
import type { AiModel } from "@/lib/records";
import { toast, toastErrorDefaults, toastSuccessDefaults } from "@/lib/toast";
import { CutText, WholeTextOnHover } from "@/components/CutText";

// Writes the text to the clipboard; the toast tells whether it got there.
async function copyToClipboard(text: string): Promise<void> {
  try {
    if (!navigator.clipboard) throw new Error("The clipboard is not available.");
    await navigator.clipboard.writeText(text);
    toast.success("Copied to clipboard", toastSuccessDefaults);
  } catch (error) {
    console.error("Failed to copy to clipboard:", error);
    toast.error(failureMessage(error) ?? "Failed to copy to clipboard.", toastErrorDefaults);
  }
}

// One model of a models list: its name and path, picked by a click (or Enter or Space); its Copy
// button puts its path on the clipboard, and picks it too where `copyPicks` (the models page,
// whose run section follows the pick; a robot's tab opens its run panel only for a pick).
export function ModelCard({
  model,
  path,
  selected,
  onSelect,
  copyPicks = false,
}: {
  model: AiModel;
  path: string;
  selected: boolean;
  onSelect: () => void;
  copyPicks?: boolean;
}) {
  return (
    <WholeTextOnHover id={`model-name-${model.id}`} text={model.name}>
      <div
        role="button"
        tabIndex={0}
        data-model={model.name}
        data-selected={selected}
        onClick={onSelect}
        onKeyDown={(event) => {
          if (event.key !== "Enter" && event.key !== " ") return;
          event.preventDefault();
          onSelect();
        }}
        className={`flex cursor-pointer flex-col gap-2 rounded-xl border p-4 ${
          selected ? "border-orange-400 bg-orange-500/10" : "border-slate-700 bg-slate-800 hover:border-slate-500"
        }`}
      >
        <div className="flex items-center gap-2">
          <Box className="h-5 w-5 shrink-0 text-orange-400" aria-hidden />
          <CutText text={model.name} className="font-medium text-white" />
        </div>
        <div className="flex items-center gap-2 text-xs text-slate-400">
          <span className="shrink-0">Path:</span>
          <span className="truncate font-mono" data-model-path>
            {path}
          </span>
          <button
            type="button"
            onClick={(event) => {
              event.stopPropagation();
              if (copyPicks) onSelect();
              void copyToClipboard(model.model_path);
            }}
            className="ml-auto flex shrink-0 items-center gap-1 rounded border border-slate-600 px-2 py-0.5 text-slate-200 hover:bg-slate-700"
          >
            <Copy className="h-3 w-3" aria-hidden />
            Copy
          </button>
        </div>
      </div>
    </WholeTextOnHover>
  );
}
