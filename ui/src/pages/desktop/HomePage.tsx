import { LinkButton } from "@/components/LinkButton";
import { PageBody } from "../PageHeading";

export default function Page() {
  return (
    <PageBody title="Home">
      <div className="rounded-2xl border border-slate-700 bg-slate-800 p-8">
        <h2 className="accent-text text-3xl font-bold">Welcome to Quorin Studio</h2>
        <LinkButton
          href="/desktop/robot"
          className="mt-6 rounded-lg bg-orange-500 px-4 py-2 font-medium text-white hover:bg-orange-400"
        >
          Go to Robots
        </LinkButton>
      </div>
    </PageBody>
  );
}
