import type { ReactNode } from "react";

// A section of the kiosk's settings page, and the looks of its buttons and fields.
export function Card({ title, subtitle, children }: { title: string; subtitle: string; children: ReactNode }) {
  return (
    <section className="rounded-xl border border-slate-600 bg-slate-800 p-6">
      <h2 className="text-xl font-bold text-white">{title}</h2>
      <p className="mb-4 text-slate-400">{subtitle}</p>
      {children}
    </section>
  );
}

export const primary = "flex items-center gap-2 rounded-lg px-5 py-3 font-semibold text-white disabled:opacity-50";
export const field = "w-full rounded-lg border border-slate-500 bg-slate-900 px-4 py-3 text-white disabled:opacity-60";
