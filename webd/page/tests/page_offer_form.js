"use strict";
// The form that offers picked files to a person, against scripted daemon answers: a file picked
// while the offer is being made stays chosen after its answer; only what was sent leaves the list.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

run(async (s) => {
  await s.open();
  await s.waitText("Start sending");
  return s.page.evaluate(async () => {
    const json = (v) => new Response(JSON.stringify(v), { headers: { "content-type": "application/json" } });
    const picks = [["/home/ann/one.txt", "/home/ann/two.txt"], ["/home/ann/three.txt"]];
    const held = [];
    let sent = null;
    const real = window.fetch;
    window.fetch = (path, init) => {
      if (path === "/api/pick") return Promise.resolve(json({ items: picks.shift() || [] }));
      if (path === "/api/tag/offers" && init?.method === "POST") {
        sent = JSON.parse(init.body);
        return new Promise((resolve) => held.push(resolve));
      }
      if (path === "/api/tag/offers") return Promise.resolve(json({ incoming: [], outgoing: [] }));
      return real(path, init);
    };
    const until = async (test) => {
      for (let i = 0; i < 400 && !test(); i++) await new Promise((r) => setTimeout(r, 10));
      return test();
    };
    const { html, render } = await import("/ui/html.js");
    const { SendToPerson } = await import("/ui/people_offers.js");
    const box = document.createElement("div");
    document.body.append(box);
    render(html`<${SendToPerson} to="bob" />`, box);
    const chosen = () => [...box.querySelectorAll(".paths .name")].map((e) => e.textContent).join(",");
    const button = (label) => [...box.querySelectorAll("button")].find((b) => b.textContent === label);
    const out = {};

    button("Choose files…").click();
    await until(() => chosen() !== "");
    box.querySelector("form").requestSubmit();
    await until(() => held.length === 1);
    out.sent = JSON.stringify(sent);
    button("Choose files…").click();
    await until(() => chosen().includes("three"));
    out.whileMaking = chosen();
    held[0](json({ to: "bob", totalBytes: 3, notices: [] }));
    await until(() => !chosen().includes("one"));
    out.after = chosen();
    return out;
  });
});
