import { useQuery } from "@tanstack/react-query";
import { ArrowLeft, Bot, Cog, Cpu, Gamepad2, SlidersHorizontal } from "lucide-react";
import type { ReactNode } from "react";
import { LinkButton } from "@/components/LinkButton";
import { Spinner } from "@/components/Spinner";
import { queryClient } from "@/store/queryClient";

import { RemoteConfigForm } from "./RemoteConfigForm";
import { RobotTeleopTab } from "./RobotTeleopTab";
import { RobotAiModelsTab } from "./RobotAiModelsTab";
import type { OwnedRobotWithRobot } from "@/lib/records";

export type RobotTab = "overview" | "teleoperate" | "ai" | "config";
export const SELECTED_TAB_KEY = ["owned-robots", "content"] as const;

const readTab = (): RobotTab => queryClient.getQueryData<RobotTab>(SELECTED_TAB_KEY) ?? "overview";

export function useSelectedTab() {
  return useQuery({ queryKey: SELECTED_TAB_KEY, queryFn: readTab, initialData: readTab, staleTime: Infinity });
}

export function setSelectedTab(tab: RobotTab): void {
  queryClient.setQueryData(SELECTED_TAB_KEY, tab);
}

function TabButton({ value, icon, label, selected }: { value: RobotTab; icon: ReactNode; label: string; selected: boolean }) {
  return (
    <button
      type="button"
      data-tab={value}
      data-selected={selected}
      onClick={() => setSelectedTab(value)}
      className={`flex items-center gap-2 rounded-lg px-3 py-2 text-sm font-medium ${
        selected ? "bg-gradient-to-r from-orange-500 to-yellow-400 text-black" : "text-slate-300 hover:bg-slate-700"
      }`}
    >
      {icon}
      {label}
    </button>
  );
}

export function RobotDetailTabs({ tab }: { tab: RobotTab }) {
  return (
    <div className="sticky top-0 z-10 flex flex-wrap items-center gap-2 border-b border-slate-700 bg-slate-900 px-4 py-3" data-robot-tabs>
      <LinkButton href="/desktop/robot" className="flex items-center gap-2 rounded-lg px-3 py-2 text-sm text-slate-300 hover:bg-slate-700">
        <ArrowLeft className="h-4 w-4" aria-hidden />
        Back
      </LinkButton>
      <div className="mx-1 h-6 w-px bg-slate-600" />
      <TabButton value="overview" icon={<Cog className="h-4 w-4" aria-hidden />} label="Overview" selected={tab === "overview"} />
      <TabButton value="teleoperate" icon={<Gamepad2 className="h-4 w-4" aria-hidden />} label="Teleoperate" selected={tab === "teleoperate"} />
      <TabButton value="ai" icon={<Cpu className="h-4 w-4" aria-hidden />} label="AI Models" selected={tab === "ai"} />
      <div className="flex-1" />
      <TabButton value="config" icon={<SlidersHorizontal className="h-4 w-4" aria-hidden />} label="Config" selected={tab === "config"} />
    </div>
  );
}

function ModeCard({ icon, title, subtitle, text, onPress }: { icon: ReactNode; title: string; subtitle: string; text: string; onPress: () => void }) {
  return (
    <button
      type="button"
      onClick={onPress}
      className="flex flex-1 flex-col gap-2 rounded-2xl border border-slate-700 bg-slate-800/60 p-6 text-left hover:border-yellow-400"
    >
      {icon}
      <span className="text-lg font-semibold text-white">{title}</span>
      <span className="text-sm font-medium text-yellow-400">{subtitle}</span>
      <span className="text-sm text-slate-400">{text}</span>
    </button>
  );
}

export function RobotOverviewTab({ robot }: { robot: OwnedRobotWithRobot | null }) {
  if (!robot) return null;
  return (
    <div className="flex flex-col gap-6">
      <div className="rounded-2xl border border-slate-700 bg-slate-800/60 p-6">
        <div className="text-xs font-semibold uppercase tracking-wider text-slate-400">Overview</div>
        <h1 className="text-2xl font-bold text-white" data-testid="robot-title">
          {robot.robot?.name || "Robot Overview"}
        </h1>
        <p className="text-sm text-slate-400">
          Choose how you want to operate your robot: direct manual control or AI-driven behavior.
        </p>
      </div>
      <div className="flex flex-col gap-4 md:flex-row">
        <ModeCard
          icon={<Gamepad2 className="h-8 w-8 text-yellow-400" aria-hidden />}
          title="Teleoperate"
          subtitle="Manual robot control"
          text="Drive the robot in real time using on-screen controls or connected input devices. Ideal for precise tasks, testing, and live demonstrations."
          onPress={() => setSelectedTab("teleoperate")}
        />
        <ModeCard
          icon={<Bot className="h-8 w-8 text-yellow-400" aria-hidden />}
          title="AI Models"
          subtitle="Autonomous control"
          text="Run AI models to control the robot automatically. Use trained policies for repeatable behaviors and hands-free operation."
          onPress={() => setSelectedTab("ai")}
        />
      </div>
    </div>
  );
}

// One owned robot with its tabs. The page passes the record of the id in the address only.
export function RobotDetailView({ robot }: { robot: OwnedRobotWithRobot | null }) {
  const { data: tab = "overview" } = useSelectedTab();
  if (!robot) {
    return (
      <div className="flex flex-1 items-center justify-center">
        <Spinner color="white" />
      </div>
    );
  }
  return (
    <div className="flex flex-1 flex-col" data-robot-id={robot.id}>
      <RobotDetailTabs tab={tab} />
      <div className="flex-1 p-4 md:p-6">
        {tab === "overview" && <RobotOverviewTab robot={robot} />}
        {tab === "teleoperate" && <RobotTeleopTab robot={robot} />}
        {tab === "ai" && <RobotAiModelsTab robot={robot} />}
        {tab === "config" && <RemoteConfigForm robot={robot} embedded showHeader={false} isOpen />}
      </div>
    </div>
  );
}
