// Shows the mode the program runs in; the answer also goes to the title so that a test
// watching the window can read it.
(async () => {
  const target = document.getElementById("mode");
  try {
    const mode = await window.__QUORIN__.invoke("get_app_mode", {});
    target.textContent = typeof mode === "string" ? mode : JSON.stringify(mode);
    document.title = "Quorin Studio - mode " + target.textContent;
  } catch (error) {
    target.textContent = "error: " + error;
    document.title = "Quorin Studio - error " + error;
  }
})();
