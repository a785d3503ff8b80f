#!/usr/bin/env node
// A small S3 peer for the storage tests, over plain HTTP on loopback.
//
// It checks what the real store checks on a PutObject: every request's
// SigV4 signature is computed again by the AWS SDK's own signer for the
// credentials this peer was started with (a mismatch is 403
// SignatureDoesNotMatch), the payload hash in x-amz-content-sha256 and the
// Content-MD5 must match the body, and a stored object answers a quoted MD5
// ETag. Objects are kept in memory.
//
//   node s3_peer.js --access-key-id K --secret-access-key S [--session-token T] [--region R]
//
// Prints "listening <port>" on standard output once it accepts connections.
// Buckets are taken from the host name ("<bucket>.localhost") or, path style,
// from the first path segment.
//
// Admin API (paths under /__admin, never valid S3 buckets):
//   POST /__admin/script    JSON array of actions, one taken per PutObject:
//                           {"status":503,"code":"SlowDown","message":"..."}  answer an error
//                             ("echo":true adds the key id and signed headers, as
//                             the real store does in some error bodies)
//                           {"stall":true}                                   never answer
//                           {"etag":null} / {"etag":"abc"}                   store, then answer
//                                                                            no / this ETag
//   GET  /__admin/object/<bucket>/<key>   the stored bytes (404 when none)
//   GET  /__admin/requests  JSON array of every S3 request seen:
//                           {method, host, path, status, headers: {name: value}}

'use strict';

const http = require('node:http');
const crypto = require('node:crypto');
const { SignatureV4 } = require('@smithy/signature-v4');

function parseArgs(argv) {
  const out = { region: 'us-west-2', sessionToken: undefined };
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`missing value for ${name}`);
    if (name === '--access-key-id') out.accessKeyId = value;
    else if (name === '--secret-access-key') out.secretAccessKey = value;
    else if (name === '--session-token') out.sessionToken = value;
    else if (name === '--region') out.region = value;
    else throw new Error(`unknown option ${name}`);
  }
  if (out.accessKeyId === undefined || out.secretAccessKey === undefined) {
    throw new Error('--access-key-id and --secret-access-key are required');
  }
  return out;
}

const options = parseArgs(process.argv.slice(2));

// The signer's hash, on Node's own crypto.
class Sha256 {
  constructor(secret) {
    this.hash = secret ? crypto.createHmac('sha256', secret) : crypto.createHash('sha256');
  }
  update(data) { this.hash.update(data); }
  digest() { return Promise.resolve(new Uint8Array(this.hash.digest())); }
}

const signer = new SignatureV4({
  credentials: {
    accessKeyId: options.accessKeyId,
    secretAccessKey: options.secretAccessKey,
    sessionToken: options.sessionToken,
  },
  region: options.region,
  service: 's3',
  sha256: Sha256,
  // S3 signs the path as sent (encoded once), not normalised or encoded again.
  uriEscapePath: false,
  applyChecksum: false,
});

const objects = new Map();   // "<bucket>/<key>" -> Buffer
const requests = [];
let script = [];
const stalled = [];

// RFC 3986 unreserved characters stay; everything else is %XX (upper case).
function awsUriEncode(text) {
  let out = '';
  for (const byte of Buffer.from(text, 'utf8')) {
    const c = String.fromCharCode(byte);
    if (/[A-Za-z0-9\-._~]/.test(c)) out += c;
    else out += '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

function xmlEscape(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// What the real store echoes in some error bodies: the access key id and
// the signed headers with their values (the session token among them).
function echoOf(req) {
  const lines = Object.entries(req.headers).map(([n, v]) => `${n}:${v}`).join('\n');
  const auth = parseAuthorization(req.headers.authorization);
  const keyId = auth ? auth.credential.split('/')[0] : '';
  return `<AWSAccessKeyId>${xmlEscape(keyId)}</AWSAccessKeyId>` +
    `<CanonicalRequest>${xmlEscape(lines)}</CanonicalRequest>`;
}

function sendError(res, status, code, message, extra = '') {
  const body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${xmlEscape(code)}</Code>` +
    `<Message>${xmlEscape(message)}</Message>${extra}<RequestId>peer-request</RequestId></Error>`;
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
  return status;
}

function sendJson(res, value) {
  const body = JSON.stringify(value);
  res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// Splits the raw request into bucket and key (both decoded) and the path as
// S3 canonicalises it: each segment decoded and encoded again.
function locate(req) {
  // The raw path: URL parsing would resolve "%2E%2E" segments.
  const rawSegments = req.url.split('?')[0].split('/').slice(1);
  const segments = rawSegments.map((s) => decodeURIComponent(s));
  const hostName = (req.headers.host || '').replace(/:\d+$/, '');
  let bucket;
  let keySegments;
  if (hostName.endsWith('.localhost')) {
    bucket = hostName.slice(0, -'.localhost'.length);
    keySegments = segments;
  } else {
    bucket = segments[0];
    keySegments = segments.slice(1);
  }
  const canonicalPath = '/' + segments.map(awsUriEncode).join('/');
  return { bucket, key: keySegments.join("/"), canonicalPath, hostName };
}

function parseAuthorization(value) {
  const m = /^AWS4-HMAC-SHA256 Credential=([^,]+), ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]+)$/.exec(value || '');
  if (!m) return null;
  return { credential: m[1], signedHeaders: m[2].split(';'), signature: m[3] };
}

function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

async function handlePut(req, res, body) {
  const action = script.length > 0 ? script.shift() : null;
  if (action && action.stall) {
    stalled.push(res);
    return 0;
  }
  if (action && action.status) {
    return sendError(res, action.status, action.code || 'InternalError', action.message || 'scripted',
      action.echo ? echoOf(req) : '');
  }

  const auth = parseAuthorization(req.headers.authorization);
  if (!auth) return sendError(res, 403, 'AccessDenied', 'Missing or malformed Authorization header');
  const signingDate = parseAmzDate(req.headers['x-amz-date']);
  if (!signingDate) return sendError(res, 403, 'AccessDenied', 'Missing or malformed x-amz-date');

  const where = locate(req);
  const headers = {};
  for (const name of auth.signedHeaders) {
    if (req.headers[name] === undefined) {
      return sendError(res, 403, 'SignatureDoesNotMatch', `signed header ${name} not sent`);
    }
    headers[name] = String(req.headers[name]);
  }
  const expected = await signer.sign(
    { method: req.method, protocol: 'http:', hostname: where.hostName, path: where.canonicalPath,
      query: {}, headers },
    { signingDate });
  const want = parseAuthorization(expected.headers.authorization);
  if (!want || want.signature !== auth.signature || want.credential !== auth.credential ||
      want.signedHeaders.join(';') !== auth.signedHeaders.join(';')) {
    return sendError(res, 403, 'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided.',
      echoOf(req));
  }

  const sha = crypto.createHash('sha256').update(body).digest('hex');
  if (req.headers['x-amz-content-sha256'] !== sha) {
    return sendError(res, 400, 'XAmzContentSHA256Mismatch',
      "The provided 'x-amz-content-sha256' header does not match what was computed.");
  }
  const md5 = crypto.createHash('md5').update(body);
  const md5Hex = md5.copy().digest('hex');
  if (req.headers['content-md5'] === undefined) {
    return sendError(res, 400, 'InvalidRequest', 'Content-MD5 is required by this peer.');
  }
  if (req.headers['content-md5'] !== md5.digest('base64')) {
    return sendError(res, 400, 'BadDigest', 'The Content-MD5 you specified did not match what we received.');
  }
  if (!where.bucket || !where.key) return sendError(res, 400, 'InvalidRequest', 'bucket and key required');

  objects.set(`${where.bucket}/${where.key}`, body);
  const etag = action && 'etag' in action ? action.etag : `"${md5Hex}"`;
  const head = { 'Content-Length': 0 };
  if (etag !== null) head.ETag = etag;
  res.writeHead(200, head);
  res.end();
  return 200;
}

async function handleAdmin(req, res, body) {
  const url = new URL(req.url, 'http://peer');
  if (req.method === 'POST' && url.pathname === '/__admin/script') {
    script = JSON.parse(body.toString('utf8'));
    return sendJson(res, { ok: true });
  }
  if (req.method === 'GET' && url.pathname === '/__admin/requests') return sendJson(res, requests);
  const prefix = '/__admin/object/';
  if (req.method === 'GET' && url.pathname.startsWith(prefix)) {
    const name = req.url.split('?')[0].slice(prefix.length).split('/').map((s) => decodeURIComponent(s)).join('/');
    const stored = objects.get(name);
    if (!stored) return sendError(res, 404, 'NoSuchKey', 'The specified key does not exist.');
    res.writeHead(200, { 'Content-Length': stored.length });
    res.end(stored);
    return;
  }
  sendError(res, 404, 'NotFound', 'unknown admin path');
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const body = Buffer.concat(chunks);
    try {
      if (req.url.startsWith('/__admin/')) return await handleAdmin(req, res, body);
      const record = { method: req.method, host: req.headers.host, path: req.url, headers: {}, at_ms: Date.now() };
      for (const [name, value] of Object.entries(req.headers)) record.headers[name] = String(value);
      requests.push(record);
      if (req.method !== 'PUT') {
        record.status = sendError(res, 405, 'MethodNotAllowed', 'only PutObject is served');
        return;
      }
      record.status = await handlePut(req, res, body);
    } catch (e) {
      sendError(res, 500, 'InternalError', `peer failure: ${e.message}`);
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => {
    for (const res of stalled) res.destroy();
    server.close();
    process.exit(0);
  });
}
