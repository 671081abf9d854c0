import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";

afterEach(() => {
  cleanup();
  delete (window as { __QUORIN__?: unknown }).__QUORIN__;
  window.localStorage.clear();
});
