import { createContext, useContext, useMemo, useState, type ReactNode } from "react";

interface RobotStatus {
  isRobotStarted: boolean;
  setIsRobotStarted: (started: boolean) => void;
}

const RobotStatusContext = createContext<RobotStatus | null>(null);

export function RobotStatusProvider({ children }: { children: ReactNode }) {
  const [isRobotStarted, setIsRobotStarted] = useState(false);
  const value = useMemo(() => ({ isRobotStarted, setIsRobotStarted }), [isRobotStarted]);
  return <RobotStatusContext.Provider value={value}>{children}</RobotStatusContext.Provider>;
}

export function useRobotStatus(): RobotStatus {
  const value = useContext(RobotStatusContext);
  if (!value) throw new Error("useRobotStatus must be used within a RobotStatusProvider");
  return value;
}
