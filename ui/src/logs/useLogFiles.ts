import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, isInShell } from "@/lib/bridge";
import { core } from "@/lib/commands";
import { openerFailure, openPath } from "@/lib/opener";

export type LogArea = "desktop" | "kiosk";

export const MAX_LINES = 400;
export const MAX_LINES_PER_FILE = 200;

// The text a failure shows behind its fixed prefix.
export function logFailureText(error: unknown): string {
  return errorText(error, "Unknown error");
}

function outsideText(area: LogArea): string {
  return area === "desktop" ? "Logs are only available in the desktop app." : "Logs are only available in the kiosk app.";
}

// The log folder's path with every backslash turned into a forward slash, as the file manager
// is given it.
export function openablePath(path: string): string {
  return path.replace(/\\/g, "/");
}

// The state and actions of a logs page: the folder, the combined recent lines, refresh, clear
// and, on the desktop, opening the folder.
export function useLogFiles(area: LogArea) {
  const [folderPath, setFolderPath] = useState("");
  const [folderError, setFolderError] = useState("");
  const [lines, setLines] = useState<string[]>([]);
  const [logsError, setLogsError] = useState("");
  const [loading, setLoading] = useState(false);
  const [clearing, setClearing] = useState(false);
  const mounted = useRef(true);

  const loadTail = useCallback(async () => {
    if (!isInShell()) {
      setLogsError(outsideText(area));
      return;
    }
    setLoading(true);
    setLogsError("");
    try {
      const answer = await core.get_log_tail_all({
        maxLines: MAX_LINES,
        maxLinesPerFile: MAX_LINES_PER_FILE,
      });
      if (mounted.current) setLines(Array.isArray(answer) ? answer : []);
    } catch (error) {
      if (mounted.current) setLogsError(`Failed to load logs: ${logFailureText(error)}`);
    } finally {
      if (mounted.current) setLoading(false);
    }
  }, [area]);

  const clearLogs = useCallback(async () => {
    if (!isInShell()) {
      setLogsError(outsideText(area));
      return;
    }
    setClearing(true);
    setLogsError("");
    try {
      await core.clear_log_dir();
      if (mounted.current) setLines([]);
    } catch (error) {
      if (mounted.current) setLogsError(`Failed to clear logs: ${logFailureText(error)}`);
    } finally {
      if (mounted.current) setClearing(false);
    }
  }, [area]);

  const openFolder = useCallback(async () => {
    if (!isInShell()) {
      setFolderError("Log folder is only available in the desktop app.");
      return;
    }
    try {
      const path = folderPath || (await core.get_log_dir());
      const target = openablePath(path);
      console.log("Log directory:", target);
      if (mounted.current) setFolderPath(path);
      await openPath(target);
    } catch (error) {
      console.error("Failed to open log directory:", error);
      if (mounted.current) setFolderError(openerFailure(error, "the log folder"));
    }
  }, [folderPath]);

  useEffect(() => {
    mounted.current = true;
    if (isInShell()) {
      core.get_log_dir().then(
        (path) => {
          if (mounted.current) setFolderPath(typeof path === "string" ? path : "");
        },
        (error) => {
          console.error("Failed to load log directory:", error);
          if (mounted.current) setFolderError(`Unable to resolve log directory: ${logFailureText(error)}`);
        },
      );
    }
    void loadTail();
    return () => {
      mounted.current = false;
    };
  }, [loadTail]);

  return { folderPath, folderError, lines, logsError, loading, clearing, loadTail, clearLogs, openFolder };
}
