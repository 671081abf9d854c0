const COLOURS = {
  white: "text-white",
  yellow: "text-yellow-400",
  green: "text-green-400",
  blue: "text-blue-400",
  sky: "text-sky-400",
  red: "text-red-400",
  orange: "text-orange-400",
  purple: "text-purple-400",
  black: "text-black",
} as const;

export type SpinnerColor = keyof typeof COLOURS;

export function Spinner({
  color = "white",
  width = "w-5",
  height = "h-5",
}: {
  color?: SpinnerColor;
  width?: string;
  height?: string;
}) {
  return (
    <svg
      className={`animate-spin ${width} ${height} ${COLOURS[color] ?? COLOURS.white}`}
      viewBox="0 0 24 24"
      fill="none"
      role="status"
      aria-label="Loading"
    >
      <circle cx="12" cy="12" r="10" stroke="currentColor" strokeWidth="4" className="opacity-25" />
      <path d="M12 2a10 10 0 0 1 10 10" stroke="currentColor" strokeWidth="4" strokeLinecap="round" />
    </svg>
  );
}

// A button's label: while busy, the spinner and what is under way ("Connecting...").
export function BusyLabel({ busy, busyText, text }: { busy: boolean; busyText: string; text: string }) {
  return busy ? (
    <>
      <Spinner /> {busyText}
    </>
  ) : (
    <>{text}</>
  );
}
