import { useEffect, useReducer } from 'preact/hooks';

// A small observable state: `set` merges, every subscriber hears each change.
export function createStore(initial) {
  let state = { ...initial };
  const subscribers = new Set();
  return {
    get: () => state,
    set(changes) {
      state = { ...state, ...changes };
      for (const fn of [...subscribers]) fn(state);
    },
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
  };
}

// The store's state for a view; the view is drawn again when a key it read changes.
export function useStoreState(store) {
  const [, redraw] = useReducer((n) => n + 1, 0);
  const state = store.get();
  const read = new Set();
  const seen = {};
  const tracked = new Proxy(state, {
    get(target, key) {
      read.add(key);
      seen[key] = target[key];
      return target[key];
    },
  });
  useEffect(() => {
    const changed = (next) => [...read].some((key) => next[key] !== seen[key]);
    const stop = store.subscribe((next) => changed(next) && redraw());
    // A change between the drawing and this subscription.
    if (changed(store.get())) redraw();
    return stop;
  });
  return tracked;
}
