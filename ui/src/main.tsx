import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "react-toastify/dist/ReactToastify.css";
import "./styles.css";
import { App } from "./app/App";
import { exposeStoreToAutomation } from "./app/automation";

exposeStoreToAutomation();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
