// Reference sink for bench_websocket: a Node.js `ws` server on 127.0.0.1 that
// counts what arrives and answers "done" after the binary message of the
// expected size, or after the expected number of text messages.
// Usage: node ws_sink.js PORT  (ws from NODE_PATH)
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const server = new WebSocketServer({ host: '127.0.0.1', port, path: '/ws', maxPayload: 0, perMessageDeflate: false });
server.on('connection', (socket) => {
  let texts = 0;
  let expected = 0;
  socket.on('message', (data, isBinary) => {
    if (!isBinary) {
      const text = data.toString();
      if (text.startsWith('expect ')) {
        expected = Number(text.slice(7));
        return;
      }
      texts += 1;
      if (texts === expected) socket.send('done');
      return;
    }
    socket.send('done');
  });
});
server.on('listening', () => console.log('listening'));
