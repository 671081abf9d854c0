import { useInfiniteQuery, useMutation, useQuery } from "@tanstack/react-query";
import { core } from "@/lib/commands";
import { queryClient } from "@/store/queryClient";
import type { AiModel, PaginatedResult } from "@/lib/records";

export const AI_MODELS_KEY = ["ai-models"] as const;
export const AI_MODEL_CACHE_PATH_KEY = ["ai-models", "cache-path"] as const;
export const aiModelsInfiniteKey = (pageSize: number) => ["ai-models", "infinite", pageSize] as const;

export function nextPageParam(last: PaginatedResult<unknown> | undefined): number | undefined {
  return last?.has_next ? last.page + 1 : undefined;
}

export function previousPageParam(first: PaginatedResult<unknown> | undefined): number | undefined {
  return first?.has_previous ? first.page - 1 : undefined;
}

export function getAiModelsPage(page: number, pageSize: number): Promise<PaginatedResult<AiModel>> {
  return core.get_ai_models_paginated({ pagination: { page, page_size: pageSize } });
}

// The models one page more at a time, from page 1.
export function useGetAiModelsInfinite(pageSize = 20, enabled = true) {
  return useInfiniteQuery({
    queryKey: aiModelsInfiniteKey(pageSize),
    queryFn: ({ pageParam }) => getAiModelsPage(pageParam, pageSize),
    initialPageParam: 1,
    getNextPageParam: (last) => nextPageParam(last),
    getPreviousPageParam: (first) => previousPageParam(first),
    enabled,
  });
}

export function invalidateAiModels(): Promise<void> {
  return queryClient.invalidateQueries({ queryKey: AI_MODELS_KEY });
}

export function useSyncAiModelsFromCache() {
  return useMutation({
    mutationFn: () => core.sync_ai_models_from_cache(),
    onSuccess: () => invalidateAiModels(),
  });
}

export function useGetAiModelCachePath() {
  return useQuery({
    queryKey: AI_MODEL_CACHE_PATH_KEY,
    queryFn: () => core.get_ai_model_cache_path(),
  });
}

export function downloadArgs(repoId: string, modelName?: string): { repoId: string; modelName?: string } {
  return modelName === undefined ? { repoId } : { repoId, modelName };
}


// The path a model row shows: its path below the cache folder.
export function displayPath(model: Pick<AiModel, "model_path" | "model_path_relative">, cachePath?: string | null): string {
  if (model.model_path_relative !== null && model.model_path_relative !== undefined) return model.model_path_relative;
  if (cachePath && model.model_path.startsWith(cachePath)) return model.model_path.slice(cachePath.length).replace(/^[/\\]+/, "");
  return model.model_path;
}
