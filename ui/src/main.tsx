import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "react-toastify/dist/ReactToastify.css";
import "./styles.css";
import { App, restorePersistedState } from "./app/App";
import { exposeStoreToAutomation } from "./app/automation";
import { matchRoute } from "./app/routes";
import { beginStartChecks } from "./shell/startChecks";
import { StartPage } from "./shell/StartPage";

exposeStoreToAutomation();
// The persisted state is read before the first render, so that the first page's queries start
// with it.
void restorePersistedState();
// A window that opens on the start page asks what it routes by at once, and goes on to the page
// they lead to as soon as they have answered, drawn or not.
if (matchRoute(window.location.pathname).page === StartPage) void beginStartChecks();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
