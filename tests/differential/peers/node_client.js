// GET URL with node's http client and keep the body bytes the response
// delivered, whole or up to the error that ended it.
// Usage: node node_client.js URL OUT; writes the body to OUT and prints one
// JSON line: status, error.
'use strict';
const fs = require('fs');
const http = require('http');

const [url, out] = process.argv.slice(2);
const pieces = [];
let status = null;
let done = false;

function finish(error) {
    if (done) return;
    done = true;
    fs.writeFileSync(out, Buffer.concat(pieces));
    process.stdout.write(JSON.stringify({ status, error: error || null }) + '\n');
    process.exit(0);
}

const request = http.get(url, { agent: false, headers: { Connection: 'keep-alive' } }, (response) => {
    status = response.statusCode;
    response.on('data', (piece) => pieces.push(piece));
    response.on('end', () => finish(response.complete ? null : 'incomplete'));
    response.on('error', (error) => finish(error.code || String(error)));
    response.on('aborted', () => finish('aborted'));
    response.on('close', () => finish(response.complete ? null : 'closed'));
});
request.on('error', (error) => finish(error.code || String(error)));
request.setTimeout(5000, () => {
    finish('timeout');
});
