import type { WifiNetwork } from "@/lib/records";

// One entry per name, at the place of its first entry, holding the strongest signal seen.
export function uniqueNetworks(networks: WifiNetwork[]): WifiNetwork[] {
  const result: WifiNetwork[] = [];
  const index = new Map<string, number>();
  for (const network of networks) {
    const at = index.get(network.ssid);
    if (at === undefined) {
      index.set(network.ssid, result.length);
      result.push(network);
    } else if (network.signal_strength > result[at].signal_strength) {
      result[at] = network;
    }
  }
  return result;
}

export const needsPassword = (network: WifiNetwork) => network.security !== "Open" && network.security !== "";

export function signalBars(signal: number): string {
  if (signal >= 75) return "▂▄▆█";
  if (signal >= 50) return "▂▄▆";
  if (signal >= 25) return "▂▄";
  return "▂";
}

export const isAccessDenied = (error: string) => error.includes("Access is denied") || error.includes("os error 5");

export const networkCountLine = (count: number) => `${count} network${count === 1 ? "" : "s"} found`;
