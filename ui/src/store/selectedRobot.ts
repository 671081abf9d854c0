import { useQuery } from "@tanstack/react-query";
import { queryClient } from "./queryClient";
import { SELECTED_ROBOT_KEY } from "./keys";

export { SELECTED_ROBOT_KEY };

export interface SelectedRobot {
  nickname: string;
  robotType: string;
}

const read = () => queryClient.getQueryData<SelectedRobot | null>(SELECTED_ROBOT_KEY) ?? null;

export function useSelectedRobot() {
  return useQuery({ queryKey: SELECTED_ROBOT_KEY, queryFn: read, initialData: read, staleTime: Infinity, gcTime: Infinity });
}
