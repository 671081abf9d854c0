// Shows the mode the program runs in, as the core answers it.
(async () => {
  const target = document.getElementById("mode");
  if (!window.__QUORIN__) {
    target.textContent = "outside the program";
    return;
  }
  try {
    const kiosk = await window.__QUORIN__.invoke("get_app_mode", {});
    target.textContent = kiosk ? "kiosk" : "desktop";
  } catch (error) {
    console.error("Failed to get app mode:", error);
    target.textContent = "unknown (" + error + ")";
  }
})();
