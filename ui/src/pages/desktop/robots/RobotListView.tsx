import { useState } from "react";
import { errorText } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { inWords } from "@/lib/inWords";
import { toast, toastErrorDefaults, toastInfoDefaults, toastSuccessDefaults } from "@/lib/toast";
import { Spinner } from "@/components/Spinner";
import { deleteOwnedRobot, invalidateOwnedRobots, useGetOwnedRobots } from "@/robots/ownedRobots";
import { removePairedRobotConnection, usePairedRobotConnections } from "@/store/pairedRobots";
import { removeRobotConnectionStatus, useRobotConnectionStatus, useRobotStatusPolling } from "./connectionStatus";
import { DiscoverRobotsPanel } from "./DiscoverRobotsPanel";
import { OwnedRobotCard } from "./OwnedRobotCard";
import { PairRobotDialog } from "./PairRobotDialog";
import { pairWithKiosk } from "./pairing";
import { pairingFailureMessage, pausedPairingAddress, reachabilityOf, toPairingTarget, toRobotListItem, unpairedName, type PairingTarget, type RobotListItem } from "./robotList";
import type { DiscoveredKioskRobot } from "@/lib/records";

export function RobotListView() {
  const owned = useGetOwnedRobots();
  const { data: connections = {} } = usePairedRobotConnections();
  useRobotStatusPolling(connections);
  const { data: statuses = {} } = useRobotConnectionStatus();

  const [discovering, setDiscovering] = useState(false);
  const [discovered, setDiscovered] = useState<DiscoveredKioskRobot[]>([]);
  const [discoveredOnce, setDiscoveredOnce] = useState(false);
  const [pairing, setPairing] = useState(false);
  const [target, setTarget] = useState<PairingTarget | null>(null);
  const [code, setCode] = useState("");
  const [pairingError, setPairingError] = useState<string | null>(null);
  // The address the kiosk sees this desktop at, once it has said pairing is paused.
  const [ownAddress, setOwnAddress] = useState<string | null>(null);
  const [unpairing, setUnpairing] = useState<string | null>(null);

  const items = (owned.data ?? []).map((robot) => toRobotListItem(robot, connections));

  const discover = async () => {
    setDiscovering(true);
    try {
      const found = await core.discover_pairable_robots({ timeoutMs: 2500 });
      setDiscovered(found ?? []);
      if (!found || found.length === 0) toast.info("No new robots found.", toastInfoDefaults);
    } catch (error) {
      console.error("Failed to discover robots:", error);
      toast.error("Failed to discover robots.", toastErrorDefaults);
    } finally {
      setDiscovering(false);
      setDiscoveredOnce(true);
    }
  };

  const choose = (robot: DiscoveredKioskRobot) => {
    setCode("");
    setPairingError(null);
    setOwnAddress(null);
    setTarget(toPairingTarget(robot));
    if (robot.host) {
      core.request_kiosk_pairing_modal({ host: robot.host }).catch((error) => {
        console.error("Failed to show pairing code on robot:", error);
        toast.error("Failed to show pairing code on robot.", toastErrorDefaults);
      });
    }
  };

  const pair = async () => {
    if (!target) return;
    const trimmed = code.trim();
    if (!target.host || !trimmed) {
      toast.error("Missing robot host or pairing code.", toastErrorDefaults);
      return;
    }
    setPairing(true);
    setPairingError(null);
    try {
      const reply = await pairWithKiosk(target, trimmed);
      toast.success(`Paired with ${reply.robot_name} and added to your robots.`, toastSuccessDefaults);
      setTarget(null);
      setCode("");
    } catch (error) {
      console.error("error", error);
      const text = inWords(errorText(error, ""));
      const { message, wrongCode } = pairingFailureMessage(text);
      const ownAddress = pausedPairingAddress(text);
      setOwnAddress(ownAddress);
      if (wrongCode || ownAddress) setPairingError(message);
      toast.error(message, toastErrorDefaults);
    } finally {
      setPairing(false);
    }
  };

  const unpair = async (item: RobotListItem) => {
    if (!item.id && !item.normalizedNickname) {
      toast.error("Unable to unpair this robot.", toastErrorDefaults);
      return;
    }
    setUnpairing(item.id || item.normalizedNickname);
    try {
      if (item.id) await deleteOwnedRobot({ id: String(item.id) });
      if (item.normalizedNickname) {
        removePairedRobotConnection(item.normalizedNickname);
        removeRobotConnectionStatus(item.normalizedNickname);
      }
      await invalidateOwnedRobots();
      toast.success(`Unpaired ${unpairedName(item)}.`, toastSuccessDefaults);
    } catch (error) {
      console.error("Failed to unpair robot:", error);
      toast.error("Failed to unpair robot.", toastErrorDefaults);
    } finally {
      setUnpairing(null);
    }
  };

  return (
    <div className="flex flex-col gap-6 p-8" data-page="Robots">
      <div>
        <h1 className="text-2xl font-bold text-white">Robots</h1>
        <p className="text-sm text-slate-400">Manage your nearby robots.</p>
      </div>
      <DiscoverRobotsPanel
        discovering={discovering}
        discovered={discovered}
        discoveredOnce={discoveredOnce}
        onDiscover={discover}
        onChoose={choose}
      />
      {owned.isLoading ? (
        <div className="flex items-center gap-3 rounded-2xl border border-slate-700 bg-slate-800/60 p-6 text-slate-300">
          <Spinner color="yellow" width="w-6" height="h-6" />
          Loading robots...
        </div>
      ) : items.length === 0 ? (
        <div className="rounded-2xl border border-slate-700 bg-slate-800/60 p-6 text-slate-300" data-testid="robots-empty">
          No robots yet. Discover and pair a nearby robot to get started.
        </div>
      ) : (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3" data-testid="robot-cards">
          {items.map((item) => (
            <OwnedRobotCard
              key={item.id}
              item={item}
              reachability={reachabilityOf(item, statuses[item.normalizedNickname])}
              unpairing={unpairing !== null && unpairing === (item.id || item.normalizedNickname)}
              onUnpair={unpair}
            />
          ))}
        </div>
      )}
      {target && (
        <PairRobotDialog
          target={target}
          code={code}
          error={pairingError}
          ownAddress={ownAddress}
          pairing={pairing}
          onCodeChange={(value) => {
            setCode(value);
            setPairingError(null);
          }}
          onCancel={() => setTarget(null)}
          onSubmit={pair}
        />
      )}
    </div>
  );
}
