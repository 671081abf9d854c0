import { lazy, type ComponentType } from "react";

export interface Preloadable {
  Component: ComponentType;
  // Loads the component's script ahead of showing it; the component then shows at once, without
  // waiting in a suspended state.
  preload: () => Promise<{ default: ComponentType }>;
}

// A component whose script is a chunk of its own, loaded the first time it is shown or preloaded.
// Once loaded it renders directly: one that suspends first is held back by the framework for a
// while before it shows.
export function preloadable(load: () => Promise<{ default: ComponentType }>): Preloadable {
  let loaded: ComponentType | undefined;
  let loading: Promise<{ default: ComponentType }> | undefined;
  const preload = () => {
    loading ??= load().then((module) => {
      loaded = module.default;
      return module;
    });
    return loading;
  };
  const Lazy = lazy(preload);
  function Preloaded() {
    const Loaded = loaded;
    return Loaded ? <Loaded /> : <Lazy />;
  }
  return { Component: Preloaded, preload };
}
