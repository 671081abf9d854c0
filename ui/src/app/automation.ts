import { queryClient } from "@/store/queryClient";
import { getPairedRobotConnections, setPairedRobotConnection } from "@/store/pairedRobots";
import { addSavedWiFiSSID, getSavedWiFiSSIDs, setAccessPointPassword } from "@/store/networkSettings";
import { ACCESS_POINT_PASSWORD_KEY } from "@/store/keys";

// Under WebDriver only (the program allows that in test runs alone), the end-to-end flows reach
// the client store through this object.
export function exposeStoreToAutomation(): void {
  if (typeof navigator === "undefined" || !navigator.webdriver) return;
  Object.defineProperty(window, "__QUORIN_TEST_STORE__", {
    value: {
      getPairedRobotConnections,
      setPairedRobotConnection,
      setAccessPointPassword,
      getAccessPointPassword: () => queryClient.getQueryData(ACCESS_POINT_PASSWORD_KEY),
      addSavedWiFiSSID,
      getSavedWiFiSSIDs,
      isRestoring: () => restoring,
      // True once a query under the key's start has answered and is not being asked again.
      hasSettled: (key: unknown[]) =>
        queryClient
          .getQueryCache()
          .findAll({ queryKey: key })
          .some((query) => query.state.status !== "pending" && query.state.fetchStatus === "idle"),
    },
  });
}

let restoring = true;
export function markRestored(): void {
  restoring = false;
}
