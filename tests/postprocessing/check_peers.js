// Parses every file given: ".tf" with @cdktf/hcl2json, ".yaml" with js-yaml. Exits 1 on the
// first file that does not parse.
const fs = require('fs');
const path = require('path');
const { parse } = require('@cdktf/hcl2json');
const yaml = require('js-yaml');

(async () => {
  for (const file of process.argv.slice(2)) {
    const text = fs.readFileSync(file, 'utf8');
    try {
      if (file.endsWith('.tf')) await parse(path.basename(file), text);
      else yaml.load(text);
    } catch (e) {
      console.error(`${file}: ${e.message || e}`);
      process.exit(1);
    }
  }
})();
