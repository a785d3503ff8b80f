// Test-side helper of the Azure Blob Storage tests, written on the Azure SDK
// so that SAS tokens and blob contents come from the vendor's own code, not
// from ours.
//
//   node blob_tool.js sas <account> <key> <container> <expires-in-seconds>
//       prints a container SAS (create, write, read) as a query text
//   node blob_tool.js create-container <endpoint> <account> <key> <container>
//   node blob_tool.js read <endpoint> <account> <key> <container> <blob>
//       prints the blob's bytes as Base64, then its ETag and Content-MD5
//
// <endpoint> is the blob service address, e.g. https://127.0.0.1:PORT/<account>.
// The CA of the emulator's certificate comes from NODE_EXTRA_CA_CERTS.
'use strict';

const path = require('path');
const {
  BlobServiceClient,
  ContainerSASPermissions,
  SASProtocol,
  StorageSharedKeyCredential,
  generateBlobSASQueryParameters,
} = require(path.join(__dirname, '..', 'node_modules', '@azure', 'storage-blob'));

async function main(argv) {
  const [command, ...args] = argv;
  if (command === 'sas') {
    const [account, key, container, expiresIn] = args;
    const now = Date.now();
    const sas = generateBlobSASQueryParameters(
        {
          containerName: container,
          permissions: ContainerSASPermissions.parse('rcw'),
          startsOn: new Date(now - 10 * 60 * 1000),
          expiresOn: new Date(now + Number(expiresIn) * 1000),
          protocol: SASProtocol.Https,
        },
        new StorageSharedKeyCredential(account, key));
    process.stdout.write(sas.toString() + '\n');
    return;
  }
  const [endpoint, account, key, container, blob] = args;
  const service = new BlobServiceClient(endpoint, new StorageSharedKeyCredential(account, key));
  const containerClient = service.getContainerClient(container);
  if (command === 'create-container') {
    await containerClient.createIfNotExists();
    process.stdout.write('ok\n');
    return;
  }
  if (command === 'read') {
    const client = containerClient.getBlobClient(blob);
    const buffer = await client.downloadToBuffer();
    const props = await client.getProperties();
    const md5 = props.contentMD5 ? Buffer.from(props.contentMD5).toString('base64') : '';
    process.stdout.write(buffer.toString('base64') + '\n' + props.etag + '\n' + md5 + '\n');
    return;
  }
  throw new Error('unknown command ' + command);
}

main(process.argv.slice(2)).catch((e) => {
  process.stderr.write(String(e && e.message ? e.message : e) + '\n');
  process.exit(1);
});
