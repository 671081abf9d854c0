// Reads one line of the robot host's output and says what it means for the person at the robot.

export interface HostLogClassification {
  kind: "success" | "error";
  message: string;
}

interface Rule extends HostLogClassification {
  matches(line: string): boolean;
}

const anyOf = (...words: string[]) => (line: string) => words.some((word) => line.includes(word));

// A device word ("tty", "usb"...) alone is what a healthy host prints while it opens its arms;
// it means the arms are missing only on a line that also reports a failure.
const signalsFailure = anyOf(
  "error",
  "fail",
  "not found",
  "no such",
  "could not",
  "cannot",
  "can't",
  "unable",
  "exception",
  "traceback",
  "denied",
  "timed out",
  "refused",
  "unreachable",
  "not connected",
  "disconnected",
  "missing",
  "invalid",
);
const namesDevice = anyOf("serial", "tty", "usb");

// The first rule that matches the lower-cased line wins.
const RULES: Rule[] = [
  { kind: "success", message: "Robot started successfully.", matches: anyOf("waiting for commands") },
  {
    kind: "error",
    message: "Arms not connected. Check USB/data cables and arm power.",
    matches: (line) => line.includes("port not found") || (namesDevice(line) && signalsFailure(line)),
  },
  {
    kind: "error",
    message: "Robot network unavailable. Confirm Wi-Fi/Ethernet and robot IP.",
    matches: anyOf("timed out", "connection refused", "network is unreachable", "failed to connect"),
  },
  {
    kind: "error",
    message: "Permission blocked. Restart app with required system permissions.",
    matches: anyOf("permission denied", "access denied"),
  },
  {
    kind: "error",
    message: "Calibration missing or invalid. Re-run calibration before starting.",
    matches: (line) => line.includes("calibration") && (line.includes("missing") || line.includes("invalid")),
  },
  {
    kind: "error",
    message: "Robot start failed with an internal error. Check robot service health.",
    matches: anyOf("traceback", "exception", "error"),
  },
];

export function classifyHostLog(line: string): HostLogClassification | null {
  const lower = line.toLowerCase();
  const rule = RULES.find((candidate) => candidate.matches(lower));
  return rule ? { kind: rule.kind, message: rule.message } : null;
}
