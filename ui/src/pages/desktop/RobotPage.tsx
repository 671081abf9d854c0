import { useEffect, useState } from "react";
import { useLocation } from "@/lib/router";
import { Spinner } from "@/components/Spinner";
import { setSelectedOwnedRobot, useGetOwnedRobot } from "@/robots/ownedRobots";
import { RobotListView } from "./robots/RobotListView";
import { RobotDetailView } from "./robots/RobotDetailView";

// The detail view of the owned robot whose id is in the address, and of no other.
function RobotDetail({ id }: { id: string }) {
  const { data, isPending, isError } = useGetOwnedRobot({ id });
  const robot = data && data.id === id ? data : null;
  useEffect(() => {
    if (robot) setSelectedOwnedRobot(robot);
  }, [robot]);
  if (robot) return <RobotDetailView robot={robot} />;
  if (isPending) {
    return (
      <div className="flex flex-1 items-center justify-center">
        <Spinner color="white" />
      </div>
    );
  }
  return (
    <div className="flex flex-1 items-center justify-center text-lg text-slate-300" data-testid="robot-not-found">
      {isError ? "Failed to load robot." : "Robot not found"}
    </div>
  );
}

// The robot list, or with ?id= the detail view of that owned robot.
export default function Page() {
  const { search } = useLocation();
  const [ready, setReady] = useState(false);
  useEffect(() => setReady(true), []);
  if (!ready) return null;
  const id = new URLSearchParams(search).get("id") ?? "";
  return <div className="flex min-h-full flex-col">{id ? <RobotDetail key={id} id={id} /> : <RobotListView />}</div>;
}
