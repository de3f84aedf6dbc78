// End to end: a private Squid with the eCAP adapter between headless Chromium
// and a local origin server, as a network would run it. The adapter reads the
// same data root as the cvie commands: rules installed and a site whitelisted
// with them apply to the pages Squid serves.
//   squid_e2e.mjs CVIE ADAPTER
// Exits 77 (skipped) when Chromium, playwright-core, Squid or the adapter is
// missing, or when Squid cannot start here.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { E2eRun, isShown, needBrowser, skip } from './harness.mjs';

const { cvie, chromium, chromiumPath } = await needBrowser();
const adapter = process.argv[3];
if (!adapter || !fs.existsSync(adapter)) skip(`no adapter at ${adapter}`);
const squid = ['/usr/sbin/squid', '/usr/bin/squid'].find((p) => fs.existsSync(p));
if (!squid) skip('squid is not installed');

// A free loopback port, asked of the system.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves true once something accepts connections on `port`, false when
// `child` exits first or `ms` pass.
async function waitForPort(port, child, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end && child.exitCode === null) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.on('connect', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return true;
    await new Promise((r) => setTimeout(r, 200));
  }
  return false;
}

// Squid drops to its own user when started as root: that user must read the
// data root and write the logs in the temporary folder.
function openToAll(folder) {
  fs.chmodSync(folder, 0o777);
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) openToAll(full);
    else fs.chmodSync(full, 0o666);
  }
}

const run = new E2eRun('cvie-squid-e2e-');
const { check } = run;
const tmp = run.tmp;
const root = path.join(tmp, 'root');
const www = path.join(tmp, 'www');
// A 1x1 GIF.
const gif = Buffer.from('R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==', 'base64');
const page = (title) => `<!DOCTYPE html>
<html><head><title>${title}</title></head><body>
<h1 id="headline">${title}</h1>
<p id="story">The story of the day, told in full.</p>
<img id="ad" src="/ads/banner_468x60.gif" width="468" height="60">
<img id="photo" src="/photo.gif" width="100" height="80">
</body></html>
`;
for (const folder of ['ads', 'white']) fs.mkdirSync(path.join(www, folder), { recursive: true });
fs.writeFileSync(path.join(www, 'ads', 'banner_468x60.gif'), gif);
fs.writeFileSync(path.join(www, 'photo.gif'), gif);
fs.writeFileSync(path.join(www, 'index.html'), page('Local News'));
fs.writeFileSync(path.join(www, 'white', 'index.html'), page('Allowed News'));

try {
  const origin = await run.startOrigin(www);
  const base = `http://127.0.0.1:${origin.port}`;
  const env = { ...process.env, CVIE_ROOT: root };
  for (const args of [['rules', 'install'], ['whitelist', 'add', `${base}/white/`]]) {
    const done = spawnSync(cvie, args, { env, encoding: 'utf8' });
    if (done.status !== 0) throw new Error(`cvie ${args.join(' ')}: ${done.stderr}`);
  }

  const port = await freePort();
  const conf = path.join(tmp, 'squid.conf');
  const asRoot = process.getuid && process.getuid() === 0;
  fs.writeFileSync(conf, `http_port 127.0.0.1:${port}
pid_filename ${tmp}/squid.pid
access_log stdio:${tmp}/access.log
cache_log ${tmp}/cache.log
cache_store_log none
cache deny all
${asRoot ? 'cache_effective_user proxy\n' : ''}http_access allow localhost
http_access deny all
shutdown_lifetime 0 seconds
ecap_enable on
loadable_modules ${path.resolve(adapter)}
ecap_service cvie respmod_precache uri=ecap://corvane.example/filter root=${root}
adaptation_access cvie allow all
`);
  if (asRoot) openToAll(tmp);
  const squidProcess = run.spawn(squid, ['-N', '-f', conf]);
  if (!(await waitForPort(port, squidProcess, 30000))) {
    const logFile = path.join(tmp, 'cache.log');
    const log = fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8').slice(-2000) : '';
    await run.skip(`squid did not start\n${log}`);
  }

  const context = await run.launch(chromium, chromiumPath, port);
  const tab = await context.newPage();
  const shown = (sel) => isShown(tab, sel);

  await tab.goto(`${base}/index.html`);
  check('page renders its text through Squid', (await tab.textContent('#story')).includes('story of the day'));
  check('ad image is hidden or gone', !(await shown('img[src*="/ads/"]')));
  check('ordinary image is shown', await shown('#photo'));

  await tab.goto(`${base}/white/index.html`);
  check('whitelisted site renders', (await tab.textContent('#headline')).includes('Allowed News'));
  check('whitelisted site shows its ad', await shown('img[src*="/ads/"]'));

  // The same data root serves every Squid user: a site allowed with the cvie
  // command is allowed in Squid's worker without a restart, once the worker's
  // cached look at the whitelist's stamp has expired (10 s).
  // The stamp counts whole seconds: an entry saved in the second the worker
  // last read the list would wait for the next save.
  await new Promise((r) => setTimeout(r, 1100));
  const added = spawnSync(cvie, ['whitelist', 'add', `${base}/`], { env, encoding: 'utf8' });
  check('the whitelist takes the whole site', added.status === 0, added.stderr);
  let allowed = false;
  for (const end = Date.now() + 30000; !allowed && Date.now() < end;) {
    await tab.goto(`${base}/index.html`);
    allowed = await shown('img[src*="/ads/"]');
    if (!allowed) await new Promise((r) => setTimeout(r, 500));
  }
  check('the page shows its ad once its site is whitelisted', allowed);
} catch (e) {
  run.fail(e);
}
await run.finish();
