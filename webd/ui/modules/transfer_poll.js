// A daemon's transfer table read from the page: read now and then every `intervalMs` while any entry
// runs, not at all once none does. Views that show the files are told when an entry ends: one the
// last read saw running, or one this page started whose end came before any read saw it run.
import { get } from './api.js';
import { createStore } from './store.js';

// `shape(r)` turns a read answer into the store's value (with its `list`), or null for a bad answer.
export function createTransferPoller(url, intervalMs, shape) {
  const store = createStore(shape({ transfers: [] }));
  const endedHooks = new Set();
  const started = new Set();
  let timer = null;
  let reading = false;
  let readAgain = false;
  let lastText = '';

  async function tick() {
    timer = null;
    reading = true;
    let r = null;
    try {
      r = await get(url);
    } catch {
      r = null;
    }
    reading = false;
    const again = readAgain;
    readAgain = false;
    const next = r && Array.isArray(r.transfers) ? shape(r) : null;
    if (next) {
      const before = new Map(store.get().list.map((e) => [e.id, e]));
      // A read that repeats the last one draws nothing.
      const text = JSON.stringify(next);
      if (text !== lastText) {
        lastText = text;
        store.set(next);
      }
      for (const e of next.list) {
        if (e.active || !(before.get(e.id)?.active || started.has(e.id))) continue;
        started.delete(e.id);
        for (const f of endedHooks) f(e);
      }
    }
    // A read that began before a transfer was started may not show it: one more read follows.
    if (again) tick();
    else if (next?.list.some((e) => e.active)) timer = setTimeout(tick, intervalMs);
  }

  return {
    store,
    // Called with each entry that has ended since the last read.
    onEnded(f) {
      endedHooks.add(f);
      return () => endedHooks.delete(f);
    },
    // Whether a read is under way or due (what a test waits on besides the entries).
    state: () => ({ reading, due: timer !== null || readAgain }),
    // Reads now, or once more after the read under way; `ids` names transfers just started.
    poll(ids) {
      for (const id of [ids].flat()) if (typeof id === 'string') started.add(id);
      if (reading) {
        readAgain = true;
        return;
      }
      if (timer !== null) clearTimeout(timer);
      tick();
    },
  };
}

// The entries of a read that carry an id.
export const transferEntries = (r) => r.transfers.filter((e) => e && typeof e.id === 'string');
