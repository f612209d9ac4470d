"use strict";
// The page's reading of a transfer table, against answers the script hands out one read at a time:
// an end that came before any read saw the transfer run is still told (once), an old finished
// entry is not, and a transfer started while a read was under way is read again at once.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

run(async (s) => {
  await s.open();
  await s.waitText("Start sending");
  return s.page.evaluate(async () => {
    const answers = [];
    const waiting = [];
    let reads = 0;
    const real = window.fetch;
    window.fetch = (path, init) => {
      if (path !== "/api/test-progress") return real(path, init);
      reads++;
      return new Promise((resolve) => waiting.push(resolve));
    };
    // Answers the oldest read still open with `transfers`.
    const answer = async (transfers) => {
      while (!waiting.length) await new Promise((r) => setTimeout(r, 5));
      waiting.shift()(new Response(JSON.stringify({ transfers }), { headers: { "content-type": "application/json" } }));
      await new Promise((r) => setTimeout(r, 20));
    };
    const { createTransferPoller, transferEntries } = await import("/ui/transfer_poll.js");
    const p = createTransferPoller("/api/test-progress", 10, (r) => ({ list: transferEntries(r) }));
    const ended = [];
    p.onEnded((e) => ended.push(e.id));
    const out = {};

    // Started and finished before the first read: told once; an old finished one is not told.
    p.poll("quick");
    await answer([{ id: "old", active: false }, { id: "quick", active: false }]);
    out.quickEnded = ended.join(",");
    out.quickIdle = JSON.stringify(p.state());
    p.poll();
    await answer([{ id: "old", active: false }, { id: "quick", active: false }]);
    out.quickOnce = ended.join(",");

    // Started while a read was under way: that read's stale answer is followed by another read.
    ended.length = 0;
    p.poll();
    while (!waiting.length) await new Promise((r) => setTimeout(r, 5));
    const before = reads;
    p.poll("late");
    out.heldDue = JSON.stringify(p.state());
    await answer([]);
    out.lateReads = String(reads - before);
    await answer([{ id: "late", active: true, done: 1 }]);
    out.lateEntries = p.store.get().list.map((e) => e.id).join(",");
    // Running: read again after the interval until it ends, then told.
    await answer([{ id: "late", active: false }]);
    out.lateEnded = ended.join(",");
    out.lateIdle = JSON.stringify(p.state());

    // A bad answer keeps the last entries.
    p.poll();
    while (!waiting.length) await new Promise((r) => setTimeout(r, 5));
    waiting.shift()(new Response("nope", { status: 500 }));
    await new Promise((r) => setTimeout(r, 20));
    out.afterBad = p.store.get().list.map((e) => e.id).join(",");
    window.fetch = real;
    return out;
  });
});
