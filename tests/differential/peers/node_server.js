// A node HTTP server that logs every request it handles: one "req" line when
// its handler runs (method, target), one "end" line when its body is read
// (length, SHA-1). A CONNECT is answered 200 and its tunnel is served as a
// new HTTP connection, so that requests inside it are handled (and logged)
// too. Usage: node node_server.js LOG [--lax]; prints "PORT n" once listening.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');

const [logPath, ...flags] = process.argv.slice(2);
const log = fs.openSync(logPath, 'a');
const write = (entry) => fs.writeSync(log, JSON.stringify(entry) + '\n');
let next = 0;

const server = http.createServer({ insecureHTTPParser: flags.includes('--lax') }, (req, res) => {
    const id = ++next;
    write({ ev: 'req', id, method: req.method, url: req.url, version: req.httpVersion });
    const digest = crypto.createHash('sha1');
    let length = 0;
    req.on('data', (piece) => {
        length += piece.length;
        digest.update(piece);
    });
    req.on('end', () => {
        write({ ev: 'end', id, body: length, sha1: digest.digest('hex') });
        res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': '3' });
        res.end('ok\n');
    });
    req.on('aborted', () => write({ ev: 'aborted', id, body: length }));
});
// Idle keep-alive connections stay open while the driver waits for answers.
server.keepAliveTimeout = 30000;
server.headersTimeout = 31000;

server.on('connect', (req, socket, head) => {
    const id = ++next;
    write({ ev: 'req', id, method: req.method, url: req.url, version: req.httpVersion });
    write({ ev: 'end', id, body: 0, sha1: null });
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length > 0) socket.unshift(head);
    server.emit('connection', socket);
});

server.on('clientError', (error, socket) => {
    write({ ev: 'clientError', code: error.code || String(error) });
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
    else socket.destroy();
});

server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`PORT ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
