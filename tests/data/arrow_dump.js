// Prints, per Arrow IPC file given, what apache-arrow reads from it as one JSON line.
'use strict';
const fs = require('fs');
const { RecordBatchReader, DataType } = require('apache-arrow');

function cell(vec, data, j) {
  if (!vec.isValid(j)) return null;
  if (DataType.isTimestamp(vec.type)) {
    const v = data.values;
    const k = data.offset + j;
    if (v instanceof BigInt64Array) return v[k].toString();
    // Two 32-bit halves, little-endian.
    return ((BigInt(v[2 * k + 1]) << 32n) | BigInt(v[2 * k] >>> 0)).toString();
  }
  const x = vec.get(j);
  if (typeof x === 'bigint') return x.toString();
  if (x instanceof Uint8Array) return Buffer.from(x).toString('latin1');
  if (typeof x === 'number' && !Number.isFinite(x)) return String(x);
  return x;
}

for (const path of process.argv.slice(2)) {
  const reader = RecordBatchReader.from(fs.readFileSync(path));
  reader.open();
  const schema = reader.schema;
  const isFile = reader.isFile();
  const fileBatches = isFile ? reader.numRecordBatches : null;
  const batches = [...reader];
  const out = {
    file: isFile,
    fileBatches,  // record batches the footer lists
    metadata: [...schema.metadata],
    fields: schema.fields.map((f) => ({
      name: f.name,
      type: String(f.type),
      nullable: f.nullable,
      metadata: [...f.metadata],
    })),
    batches: batches.map((b) => b.numRows),
    columns: schema.fields.map((f, i) => {
      const values = [];
      for (const b of batches) {
        const vec = b.getChildAt(i);
        for (let j = 0; j < b.numRows; ++j) values.push(cell(vec, vec.data[0], j));
      }
      return values;
    }),
  };
  process.stdout.write(JSON.stringify(out) + '\n');
}
