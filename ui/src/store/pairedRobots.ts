import { useQuery } from "@tanstack/react-query";
import { queryClient } from "./queryClient";
import { PAIRED_ROBOT_CONNECTIONS_KEY } from "./keys";

export { PAIRED_ROBOT_CONNECTIONS_KEY };

export interface PairedRobotConnection {
  nickname: string;
  host: string;
  port: number;
  token: string;
  robotType: string;
  robotName: string;
  pairedAt: number;
}

export type PairedRobotConnections = Record<string, PairedRobotConnection>;

export function getPairedRobotConnections(): PairedRobotConnections {
  return queryClient.getQueryData<PairedRobotConnections>(PAIRED_ROBOT_CONNECTIONS_KEY) ?? {};
}

export function setPairedRobotConnection(nickname: string, connection: PairedRobotConnection): void {
  queryClient.setQueryData<PairedRobotConnections>(PAIRED_ROBOT_CONNECTIONS_KEY, {
    ...getPairedRobotConnections(),
    [nickname]: connection,
  });
}

export function removePairedRobotConnection(nickname: string): void {
  const { [nickname]: _removed, ...rest } = getPairedRobotConnections();
  queryClient.setQueryData<PairedRobotConnections>(PAIRED_ROBOT_CONNECTIONS_KEY, rest);
}

export function usePairedRobotConnections() {
  return useQuery({
    queryKey: PAIRED_ROBOT_CONNECTIONS_KEY,
    queryFn: getPairedRobotConnections,
    initialData: getPairedRobotConnections,
    staleTime: Infinity,
    gcTime: Infinity,
  });
}
