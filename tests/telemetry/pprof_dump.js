// Decodes a gzip pprof file with pprof-format and prints its outline as JSON.
const fs = require('fs');
const zlib = require('zlib');
const { Profile } = require('pprof-format');

const p = Profile.decode(zlib.gunzipSync(fs.readFileSync(process.argv[2])));
const strings = p.stringTable.strings;
const s = (i) => strings[Number(i)];
const vt = (v) => ({ type: s(v.type), unit: s(v.unit) });
console.log(JSON.stringify({
  string0: strings[0],
  periodType: p.periodType ? vt(p.periodType) : null,
  period: Number(p.period),
  sampleTypes: p.sampleType.map(vt),
  mappings: p.mapping.map((m) => ({ file: s(m.filename), buildId: s(m.buildId) })),
  samples: p.sample.map((x) => ({ values: x.value.map(Number), locations: x.locationId.length })),
  locations: p.location.length,
  functions: p.function.map((f) => s(f.name)),
}));
