import { useEffect, useState } from "react";
import { toast } from "@/lib/toast";
import { Save } from "lucide-react";
import { PasswordInput } from "@/components/PasswordInput";
import { errorText } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { generate_robot_password } from "@/lib/robotPassword";
import { Card, field, primary } from "./SettingsCard";

export const MIN_PASSWORD_LENGTH = 8;

// The user name is known once the core has answered with a real account.
export const isKnownUsername = (name: string) => name !== "" && name !== "..." && name !== "unknown";

// The robot's address and login, and the editor of its SSH password.
export function CredentialsCard({ ipAddress }: { ipAddress: string }) {
  const [username, setUsername] = useState("...");
  const [loadingUser, setLoadingUser] = useState(true);
  const [editorOpen, setEditorOpen] = useState(false);
  const [newPassword, setNewPassword] = useState("");
  const [savingPassword, setSavingPassword] = useState(false);

  useEffect(() => {
    let live = true;
    core.get_pi_username()
      .then(
        (name) => live && setUsername(name),
        (error) => {
          console.warn("Could not fetch Raspberry Pi username. Using default.", error);
          if (live) setUsername("unknown");
        },
      )
      .finally(() => live && setLoadingUser(false));
    return () => {
      live = false;
    };
  }, []);

  const freshPassword = () => {
    setNewPassword(generate_robot_password());
    setEditorOpen(true);
  };
  const closeEditor = () => {
    setEditorOpen(false);
    setNewPassword("");
  };

  async function savePassword() {
    if (newPassword.trim() === "") return;
    if (newPassword.length < MIN_PASSWORD_LENGTH) {
      toast.error(`Failed to save password: Password must be at least ${MIN_PASSWORD_LENGTH} characters`);
      return;
    }
    setSavingPassword(true);
    try {
      await core.set_pi_password({ username, password: newPassword });
      try {
        await core.set_ssh_password_changed_status({ changed: true });
      } catch (error) {
        console.error("Failed to set SSH password changed status:", error);
        throw error;
      }
      toast("Password updated successfully! Make sure you wrote it down.");
      closeEditor();
    } catch (error) {
      console.error("Failed to save password:", error);
      toast.error(`Failed to save password: ${errorText(error)}`);
    } finally {
      setSavingPassword(false);
    }
  }

  const canSavePassword = newPassword.trim() !== "" && !savingPassword && !loadingUser && isKnownUsername(username);
  return (
    <Card title="Robot Credentials" subtitle="Manage your robot's connection credentials">
      <div className="flex flex-col divide-y divide-slate-700">
        <div className="flex justify-between py-3">
          <span className="text-slate-400">IP Address</span>
          <span className="font-mono text-white">{ipAddress}</span>
        </div>
        <div className="flex justify-between py-3">
          <span className="text-slate-400">Username</span>
          <span className="font-mono text-white" data-testid="pi-username">
            {loadingUser ? "Loading…" : username}
          </span>
        </div>
        <div className="flex flex-col gap-3 py-3">
          <span className="text-slate-400">Password</span>
          {editorOpen ? (
            <>
              <PasswordInput
                id="new-password"
                shown
                placeholder="Enter new password (min 8 characters)"
                value={newPassword}
                disabled={savingPassword}
                onChange={setNewPassword}
                className={`${field} font-mono`}
              />
              {newPassword !== "" && (
                <div className="rounded-lg border border-amber-500 bg-amber-500/10 p-3 text-amber-200">
                  <strong>⚠ Important:</strong> Write down this password before saving! It will not be stored anywhere. If you lose
                  it, you can always regenerate it from this page.
                </div>
              )}
              <div className="flex gap-3">
                <button type="button" disabled={savingPassword} onClick={freshPassword} className={`${primary} bg-slate-600`}>
                  Randomize
                </button>
                <button type="button" disabled={!canSavePassword} onClick={() => void savePassword()} className={`${primary} bg-green-600`}>
                  <Save className="h-5 w-5" aria-hidden /> {savingPassword ? "Saving..." : "Save Password"}
                </button>
                <button type="button" disabled={savingPassword} onClick={closeEditor} className={`${primary} bg-slate-700`}>
                  Cancel
                </button>
              </div>
            </>
          ) : (
            <>
              <p className="text-slate-300">Click "Set New Password" to generate or enter a new password for SSH access.</p>
              <div>
                <button type="button" onClick={freshPassword} className={`${primary} bg-blue-600`}>
                  Set New Password
                </button>
              </div>
            </>
          )}
        </div>
      </div>
    </Card>
  );
}
