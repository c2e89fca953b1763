// Parses every file given: ".tf" with @cdktf/hcl2json, ".yaml" with js-yaml. Exits 1 on the
// first file that does not parse. With --same, compares one YAML file with a JSON file.
const fs = require('fs');
const path = require('path');
const { parse } = require('@cdktf/hcl2json');
const yaml = require('js-yaml');

const isDeepStrictEqual = require('util').isDeepStrictEqual;

(async () => {
  if (process.argv[2] === '--same') {
    // --same <file.yaml> <file.json>: the YAML reads back as the JSON value.
    const got = yaml.load(fs.readFileSync(process.argv[3], 'utf8'));
    const want = JSON.parse(fs.readFileSync(process.argv[4], 'utf8'));
    if (!isDeepStrictEqual(got, want)) {
      console.error(`got  ${JSON.stringify(got)}\nwant ${JSON.stringify(want)}`);
      process.exit(1);
    }
    return;
  }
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
