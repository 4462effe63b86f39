// Asset budget of the page: brotli bytes of the four built entries against the
// budget of 75,386 bytes (63,670 for the script alone). Run after the page is
// built: `node bench/ui/asset_budget.mjs [ui/dist]`. Prints each entry and the
// ratios; a ratio above 1.0 means the page outgrew its budget.
import { readFileSync, readdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const BUDGET = { total: 75_386, script: 63_670 };
const dist = resolve(process.argv[2] ?? new URL("../../ui/dist", import.meta.url).pathname);
const entries = ["index.html", ...readdirSync(join(dist, "assets")).map((name) => `assets/${name}`)];
if (entries.length !== 4) throw new Error(`expected four entries in ${dist}, found ${entries.length}`);

let total = 0;
let script = 0;
for (const entry of entries) {
  const bytes = readFileSync(join(dist, entry));
  const stored = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  total += stored;
  if (entry.endsWith(".js")) script = stored;
  console.log(`${entry.padEnd(36)} ${String(bytes.length).padStart(7)} → ${String(stored).padStart(7)} bytes`);
}
console.log(`total  ${total} / ${BUDGET.total} bytes, ratio ${(total / BUDGET.total).toFixed(3)}`);
console.log(`script ${script} / ${BUDGET.script} bytes, ratio ${(script / BUDGET.script).toFixed(3)}`);
