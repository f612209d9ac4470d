// A small observable record: views subscribe, writers replace it whole or by a patch.
import { useEffect, useReducer } from './html.js';

export function createStore(initial) {
  let state = initial;
  const subscribers = new Set();
  return {
    get: () => state,
    set(patch) {
      state = typeof patch === 'function' ? patch(state) : { ...state, ...patch };
      for (const f of subscribers) f(state);
    },
    subscribe(f) {
      subscribers.add(f);
      return () => subscribers.delete(f);
    },
  };
}

export function useStore(store) {
  const [, redraw] = useReducer((n) => n + 1, 0);
  const drawn = store.get();
  useEffect(() => {
    const off = store.subscribe(redraw);
    // The subscription starts after the first draw: a change in between (the socket's snapshot
    // arriving as the view mounts) would otherwise never be drawn.
    if (store.get() !== drawn) redraw();
    return off;
  }, [store]);
  return drawn;
}
