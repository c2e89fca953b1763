// A page of the live-reload protocol: connects, subscribes to a dashboard's
// channel and prints every message it receives, one JSON text per line, for
// 20 seconds. With an origin it prints the status of a refused upgrade.
const WebSocket = require('ws');

const [url, origin] = process.argv.slice(2);
const ws = new WebSocket(url, origin ? {origin} : {});
setTimeout(() => { console.log('timeout'); process.exit(2); }, 20000);
ws.on('unexpected-response', (req, res) => { console.log('refused ' + res.statusCode); process.exit(0); });
ws.on('error', (err) => { console.log('error ' + err.message); process.exit(1); });
ws.on('open', () => {
  ws.send(JSON.stringify({id: 7, connect: {}}));
  ws.send(JSON.stringify({id: 2, subscribe: {channel: '1/orvane/dashboard/uid/abc'}}));
});
ws.on('message', (data) => console.log(data.toString()));
