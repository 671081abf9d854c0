import { useEffect, useRef } from "react";

// What an infinite query tells and offers about its next page.
interface NextPage {
  hasNextPage: boolean;
  isFetchingNextPage: boolean;
  fetchNextPage: () => Promise<unknown>;
}

// The marker that asks for the next page once it comes within `margin` of the view: put the ref on
// an element below the list. Nothing is asked while a page is on its way or none is left.
export function useLoadMore<T extends HTMLElement>({ hasNextPage, isFetchingNextPage, fetchNextPage }: NextPage, margin = "200px") {
  const marker = useRef<T | null>(null);
  useEffect(() => {
    const element = marker.current;
    if (!element || !hasNextPage || isFetchingNextPage || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) void fetchNextPage();
      },
      { rootMargin: margin },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [hasNextPage, isFetchingNextPage, fetchNextPage, margin]);
  return marker;
}
