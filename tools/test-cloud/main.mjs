#!/usr/bin/env node
// Starts the test cloud: node tools/test-cloud/main.mjs [options]
//   --port N             port on 127.0.0.1 (default 8787; 0 picks a free one)
//   --state DIR          keys and built packages (default build-test-cloud/ at the repository top)
//   --code CODE          every one-time code is CODE (default: a random code per request, printed)
//   --access-ttl SECONDS lifetime of access tokens (default 900)
//   --allow-origin URL   one more origin allowed by CORS (repeatable)
//   --app-port APP=PORT  port a demo app listens on and is health-checked at (repeatable)
//   --runtime-tree NAME=DIR  serve the runtime NAME (pelto-postgres, pelto-node) packed from the
//                        folder DIR in place of its stand-in (repeatable; the package is
//                        rebuilt only when DIR's path changes)
//   --url-file FILE      write the cloud's address into FILE once it listens
//   --print-public-key   make the signing key in the state folder if needed, print its public
//                        key line (the launcher's PELTO_ARTIFACT_PUBLIC_KEY) and exit
import { writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ensureKey } from './packages.mjs';
import { startTestCloud } from './server.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const options = { port: 8787, stateDir: join(repo, 'build-test-cloud'), allowOrigins: [], appPorts: {}, runtimeTrees: {} };
let urlFile = null;
let printKey = false;

const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  const name = args[i];
  if (name === '--print-public-key') {
    printKey = true;
    continue;
  }
  const value = args[++i];
  if (value === undefined) throw new Error(`${name} needs a value`);
  switch (name) {
    case '--port': options.port = Number(value); break;
    case '--state': options.stateDir = resolve(value); break;
    case '--code': options.fixedCode = value; break;
    case '--access-ttl': options.accessTtlSeconds = Number(value); break;
    case '--allow-origin': options.allowOrigins.push(value); break;
    case '--app-port': {
      const [app, port] = value.split('=');
      options.appPorts[app] = Number(port);
      break;
    }
    case '--runtime-tree': {
      const at = value.indexOf('=');
      if (at <= 0) throw new Error(`--runtime-tree needs NAME=DIR, not ${value}`);
      options.runtimeTrees[value.slice(0, at)] = resolve(value.slice(at + 1));
      break;
    }
    case '--url-file': urlFile = value; break;
    default: throw new Error(`unknown option ${name}`);
  }
}

if (printKey) {
  console.log(ensureKey(options.stateDir).publicKeyLine);
  process.exit(0);
}

const cloud = await startTestCloud(options);
if (urlFile) writeFileSync(urlFile, `${cloud.url}\n`);
console.log(`test-cloud: ouvindo em ${cloud.url}`);
console.log(`test-cloud: chave pública dos pacotes ${cloud.publicKey} (${cloud.publicKeyFile})`);
console.log('test-cloud: contas loja@pelto.test / +55 11 99999-0000 (duas filiais), vazia@pelto.test (nenhuma)');
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => cloud.close().then(() => process.exit(0)));
}
