import { MessageCircle } from "lucide-react";
import { toast, toastErrorDefaults } from "@/lib/toast";
import { safeNavigate } from "@/lib/navigation";
import { openerFailure, openUrl } from "@/lib/opener";
import { useRouter } from "@/lib/router";
import { STORE_URL, SUPPORT_INVITE_URL } from "./links";

// Opens the address in the system's browser; a refusal or failure is shown, not swallowed.
function openOutside(url: string) {
  openUrl(url).catch((error) => {
    console.error("Failed to open link:", error);
    toast.error(openerFailure(error, "the link"), toastErrorDefaults);
  });
}

export default function Page() {
  const router = useRouter();
  return (
    <div className="flex flex-col gap-6 p-8" data-page="Home">
      <section className="rounded-2xl border border-slate-700 bg-slate-800 p-8">
        <div className="flex items-center gap-4">
          <img src="/assets/logo/KestrovaLogo.png" alt="Kestrova Logo" width={64} height={64} className="logo-glow" />
          <div>
            <h1 className="accent-text text-3xl font-bold">Welcome back!</h1>
            <p className="mt-1 text-slate-300">Everything you need to manage your Kestrova, in one place.</p>
          </div>
        </div>
        <div className="mt-6 flex flex-wrap items-center gap-4">
          <button
            type="button"
            onClick={() => safeNavigate(router, "/desktop/robot")}
            className="rounded-lg bg-orange-500 px-4 py-2 font-medium text-white hover:bg-orange-400"
          >
            Go to Robots
          </button>
          <a
            href={STORE_URL}
            onClick={(event) => {
              event.preventDefault();
              openOutside(STORE_URL);
            }}
            className="font-medium text-orange-400 hover:text-orange-300"
          >
            Visit the Store
          </a>
        </div>
      </section>
      <section className="rounded-2xl border border-slate-700 bg-slate-800 p-8">
        <h2 className="text-xl font-semibold text-white">Get Started</h2>
        <p className="mt-2 text-slate-300">
          Need help? Join our support Discord to ask questions, get setup guidance, and hear back from the team and community.
        </p>
        <button
          type="button"
          onClick={() => openOutside(SUPPORT_INVITE_URL)}
          className="mt-4 flex items-center gap-2 rounded-lg bg-indigo-500 px-4 py-2 font-medium text-white hover:bg-indigo-400"
        >
          <MessageCircle className="h-5 w-5" aria-label="Discord" />
          Join Support Discord
        </button>
      </section>
    </div>
  );
}
