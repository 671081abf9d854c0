import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { forgetRunMoments } from "@/components/RunControl";

// A wait for the page (waitFor, findBy…) fails after 20 s, naming what it waited for, well
// before the case's own limit: on a loaded machine a render or a round of answers can take
// seconds, and how long is never what a case tests.
configure({ asyncUtilTimeout: 20_000 });

afterEach(() => {
  cleanup();
  delete (window as { __QUORIN__?: unknown }).__QUORIN__;
  window.localStorage.clear();
  forgetRunMoments();
});
