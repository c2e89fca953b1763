// Decodes a gzip pprof file with pprof-format and prints its outline as JSON.
const fs = require('fs');
const zlib = require('zlib');
const { Profile } = require('pprof-format');

const p = Profile.decode(zlib.gunzipSync(fs.readFileSync(process.argv[2])));
const strings = p.stringTable.strings;
const s = (i) => strings[Number(i)];
const vt = (v) => ({ type: s(v.type), unit: s(v.unit) });
const locs = new Map(p.location.map((l) => [Number(l.id), l]));
const funcs = new Map(p.function.map((f) => [Number(f.id), f]));
const line = (l) => {
  const f = funcs.get(Number(l.functionId));
  return { function: f ? s(f.name) : '', file: f ? s(f.filename) : '', line: Number(l.line) };
};
console.log(JSON.stringify({
  string0: strings[0],
  periodType: p.periodType ? vt(p.periodType) : null,
  period: Number(p.period),
  sampleTypes: p.sampleType.map(vt),
  mappings: p.mapping.map((m) => ({ file: s(m.filename), buildId: s(m.buildId) })),
  samples: p.sample.map((x) => ({
    values: x.value.map(Number),
    locations: x.locationId.length,
    labels: Object.fromEntries(x.label.map((l) => [s(l.key), s(l.str)])),
    // Every line of its locations, innermost first.
    stack: x.locationId.flatMap((id) => locs.get(Number(id)).line.map((l) => line(l))),
  })),
  locations: p.location.length,
  functions: p.function.map((f) => s(f.name)),
  functionDetails: p.function.map((f) => ({ name: s(f.name), file: s(f.filename), startLine: Number(f.startLine) })),
}));
