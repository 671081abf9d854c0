import type { ReactNode } from "react";

export function PageHeading({ children }: { children: ReactNode }) {
  return <h1 className="text-2xl font-bold text-white">{children}</h1>;
}

export function PageBody({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="flex flex-col gap-6 p-8" data-page={title}>
      <PageHeading>{title}</PageHeading>
      {children}
    </div>
  );
}
