import { useQuery } from "@tanstack/react-query";
import { core } from "@/lib/commands";

export const calibrationKey = (robotType: string, nickname: string) => ["control-calibration", robotType, nickname] as const;

export function useGetCalibration({
  robotType,
  nickname,
  enabled = true,
}: {
  robotType: string;
  nickname: string;
  enabled?: boolean;
}) {
  return useQuery({
    queryKey: calibrationKey(robotType, nickname),
    queryFn: async () => {
      console.log("before read");
      const result = await core.read_calibration({ robotType, nickname });
      console.log("after read calibration", result);
      return result;
    },
    enabled,
  });
}
