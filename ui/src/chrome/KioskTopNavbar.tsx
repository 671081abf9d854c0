// The kiosk's top bar: the logo and the product name. Its readings and device dialogs belong to
// the kiosk pages.
export function KioskTopNavbar() {
  return (
    <header className="flex h-16 shrink-0 items-center gap-3 border-b border-slate-700 bg-slate-800 px-4">
      <img src="/assets/logo/KestrovaLogo.png" alt="Kestrova Logo" width={48} height={48} className="logo-glow" />
      <span className="accent-text text-xl font-bold">Quorin Studio</span>
    </header>
  );
}
