import type { ReactNode } from "react";
import { safeNavigate } from "@/lib/navigation";
import { useRouter } from "@/lib/router";

export function LinkButton({
  href,
  className,
  children,
  tooltip,
}: {
  href: string;
  className?: string;
  children?: ReactNode;
  tooltip?: string;
}) {
  const router = useRouter();
  return (
    <button type="button" title={tooltip} className={className} onClick={() => safeNavigate(router, href)}>
      {children}
    </button>
  );
}
