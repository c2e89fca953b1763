// Converts each file named on the command line with @cdktf/hcl2json and prints one JSON
// object: file name -> converted object, or {"error": text} when the peer rejects it.
const path = require('path');
const fs = require('fs');
const peers = process.env.STOCKWRIGHT_PEERS || path.join(__dirname, '..', 'peers', 'node_modules');
const { parse } = require(path.join(peers, '@cdktf', 'hcl2json'));

(async () => {
  const out = {};
  for (const file of process.argv.slice(2)) {
    try {
      out[file] = await parse(path.basename(file), fs.readFileSync(file, 'utf8'));
    } catch (e) {
      out[file] = { error: String(e) };
    }
  }
  process.stdout.write(JSON.stringify(out));
})();
