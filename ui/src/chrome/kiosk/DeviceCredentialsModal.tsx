import type { SystemInfoView } from "@/store/systemInfo";
import { Dialog, Row } from "./Dialog";
import type { PiCredentials } from "@/lib/records";

export function DeviceCredentialsModal({
  isOpen,
  onClose,
  systemInfo,
  piCredentials,
  isFetchingCreds,
}: {
  isOpen: boolean;
  onClose: () => void;
  systemInfo: SystemInfoView;
  piCredentials: PiCredentials;
  isFetchingCreds: boolean;
}) {
  if (!isOpen) return null;
  return (
    <Dialog title="Device Credentials" onClose={onClose} testId="device-credentials-modal">
      <Row label="IP Address">{systemInfo.ipAddress}</Row>
      <Row label="Username">{isFetchingCreds ? "Loading…" : piCredentials.username}</Row>
      <Row label="Password">{isFetchingCreds ? "Loading…" : piCredentials.password}</Row>
    </Dialog>
  );
}
