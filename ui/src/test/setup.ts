import { afterEach, beforeAll } from "vitest";
import { cleanup, configure } from "@testing-library/react";
import { forgetRunMoments } from "@/components/RunControl";
import { loadToasts } from "@/lib/toast";

// A wait for the page (waitFor, findBy…) fails after 20 s, naming what it waited for, well
// before the case's own limit: on a loaded machine a render or a round of answers can take
// seconds, and how long is never what a case tests.
configure({ asyncUtilTimeout: 20_000 });

// The page loads its toasts' script once its first page is there; the cases have it from the
// start, so that a toast goes out at the moment it is asked for, as it does in the window after
// its start.
beforeAll(() => loadToasts());

afterEach(() => {
  cleanup();
  delete (window as { __QUORIN__?: unknown }).__QUORIN__;
  window.localStorage.clear();
  forgetRunMoments();
});
