"use strict";
// Loaded into s3rver's node (--require) when a test asks for its peers: every request's source
// address, method and target, and its Range header when it has one, one line each, appended to
// the file QUARN_S3RVER_PEER_LOG names.
const fs = require("fs");
const http = require("http");

const file = process.env.QUARN_S3RVER_PEER_LOG;
const emit = http.Server.prototype.emit;
http.Server.prototype.emit = function (name, req, ...rest) {
  if (name === "request" && file) {
    const range = req.headers.range ? ` ${req.headers.range}` : "";
    fs.appendFileSync(file, `${req.socket.remoteAddress} ${req.method} ${req.url}${range}\n`);
  }
  return emit.call(this, name, req, ...rest);
};
