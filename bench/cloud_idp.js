"use strict";
// The sign-in as far as the program and the hub use it, for bench/e2e.sh: discovery, a device
// grant approved at once, the key set, and every token grant answered with one premium account's
// access token (RS256 under a key made at start). Listens on 127.0.0.1 at a free port and writes
// "<issuer> <access token>" as one line to the file named by its argument once it listens.
const crypto = require("crypto");
const fs = require("fs");
const http = require("http");

const out = process.argv[2];
const audience = process.env.IDP_AUDIENCE || "quarn-api";
const subject = process.env.IDP_SUBJECT || "bench";
const { publicKey, privateKey } = crypto.generateKeyPairSync("rsa", { modulusLength: 2048 });
const jwk = { ...publicKey.export({ format: "jwk" }), kid: "k1", alg: "RS256", use: "sig" };
const b64 = (v) => Buffer.from(typeof v === "string" ? v : JSON.stringify(v)).toString("base64url");

const server = http.createServer((req, res) => {
  const path = new URL(req.url, "http://127.0.0.1").pathname;
  const base = "/realms/q";
  const issuer = `http://127.0.0.1:${server.address().port}${base}`;
  const reply = (status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  // Drain the body (form posts) before answering.
  req.resume();
  req.on("end", () => {
    if (path === base + "/.well-known/openid-configuration")
      return reply(200, {
        issuer, authorization_endpoint: `${issuer}/auth`, token_endpoint: `${issuer}/token`,
        device_authorization_endpoint: `${issuer}/device`, jwks_uri: `${issuer}/protocol/openid-connect/certs`,
      });
    if (path === base + "/protocol/openid-connect/certs") return reply(200, { keys: [jwk] });
    if (path === base + "/device")
      return reply(200, { device_code: "dc", user_code: "ABCD", verification_uri: `${issuer}/a`, interval: 1 });
    if (path === base + "/token") return reply(200, { access_token: token(issuer), token_type: "Bearer", expires_in: 86400, refresh_token: "rt" });
    return reply(404, {});
  });
});

function token(issuer) {
  const head = b64({ alg: "RS256", typ: "JWT", kid: "k1" });
  const body = b64({ iss: issuer, aud: audience, exp: 4000000000, sub: subject, plan: "premium" });
  const sig = crypto.sign("sha256", Buffer.from(`${head}.${body}`), privateKey).toString("base64url");
  return `${head}.${body}.${sig}`;
}

server.listen(0, "127.0.0.1", () => {
  const issuer = `http://127.0.0.1:${server.address().port}/realms/q`;
  fs.writeFileSync(out + ".tmp", `${issuer} ${token(issuer)}\n`);
  fs.renameSync(out + ".tmp", out);
});
process.on("SIGTERM", () => server.close(() => process.exit(0)));
