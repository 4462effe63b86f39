// The program's page server decodes a request's path once, as the window's own
// scheme does: an escaped "%" stays a "%" and names no file.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startPageServer } from "./harness.js";

const skip = process.env.VORLIX_PAGE_SERVER ? false : "runs against the program's page server only";
let server;
before(async () => {
  if (!skip) server = await startPageServer();
});
after(() => server?.close());

test("a path is decoded once", { skip }, async () => {
  const entry = await (await fetch(server.url)).text();
  const script = entry.match(/src="\/(assets\/[^"]+)\.js"/)[1];
  const once = await fetch(`${server.url}${script}%2Ejs`);
  assert.equal(once.headers.get("content-type"), "text/javascript");
  const twice = await fetch(`${server.url}${script}%252Ejs`);
  assert.equal(twice.headers.get("content-type"), "text/html");
  assert.equal(await twice.text(), entry);
});
