import { useEffect } from "react";

export function NotFoundPage() {
  useEffect(() => {
    const previous = document.title;
    document.title = "404: This page could not be found.";
    return () => {
      document.title = previous;
    };
  }, []);
  return (
    <div className="not-found">
      <div>
        <h1>404</h1>
        <h2>This page could not be found.</h2>
      </div>
    </div>
  );
}
