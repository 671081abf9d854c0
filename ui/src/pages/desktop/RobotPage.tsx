import { useEffect, useState } from "react";
import { useLocation } from "@/lib/router";
import { RobotListView } from "./robots/RobotListView";

// The robot list.
export default function Page() {
  const { search } = useLocation();
  const [ready, setReady] = useState(false);
  useEffect(() => setReady(true), []);
  if (!ready) return null;
  const id = new URLSearchParams(search).get("id") ?? "";
  return <div className="flex h-full flex-col">{id ? null : <RobotListView />}</div>;
}
