// Drives headless Chromium for the peer-connection test: for each kind of offer ("data": a data
// channel only; "media": audio, video and a data channel) it prints {"kind", "offer"}, reads
// {"answer"}, applies it, waits until the connection and its data channel are up, sends
// `count` binary messages of varied sizes and checks that each comes back byte for byte, then
// prints {"kind", "result", "echoed", "state", "ms_to_open", "remote_inbound"} (with media, the
// remote-inbound-rtp statistics Chromium made of our receiver reports).
// Started by the test inside a network namespace; needs playwright-core on NODE_PATH.
const { chromium } = require('playwright-core');
const fs = require('fs');
const readline = require('readline');

const rl = readline.createInterface({ input: process.stdin });
const lines = rl[Symbol.asyncIterator]();
const send = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const kinds = (process.argv[2] || 'data,media').split(',');
const counts = { data: 1000, media: 20 };
const rounds = Number(process.argv[3] || 1);
// "hidden": no camera/microphone permission, so Chromium hides its host addresses behind
// multicast DNS names (its default); only data offers then.
const hidden = process.argv[4] === 'hidden';

// The browser's profile lives only as long as this process, however it ends.
const profile = fs.mkdtempSync('/tmp/flpc-check-');
process.on('exit', () => fs.rmSync(profile, { recursive: true, force: true }));

(async () => {
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    permissions: hidden ? [] : ['camera', 'microphone'],
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream'],
  });
  const server = require('http').createServer((req, res) => res.end('<html></html>'));
  await new Promise((r) => server.listen(8125, '127.0.0.1', r));
  const page = await ctx.newPage();
  await page.goto('http://127.0.0.1:8125/');
  for (let round = 0; round < rounds; ++round) {
    for (const kind of kinds) {
      const offer = await page.evaluate(async (kind) => {
        window.pc = new RTCPeerConnection();
        if (kind === 'media') {
          const media = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
          for (const t of media.getTracks()) pc.addTrack(t, media);
        }
        window.dc = pc.createDataChannel('data');
        dc.binaryType = 'arraybuffer';
        window.opened = new Promise((resolve) => { dc.onopen = () => resolve(performance.now()); });
        window.connected = new Promise((resolve) => {
          pc.onconnectionstatechange = () => { if (pc.connectionState === 'connected') resolve(); };
        });
        // The offer goes out whole, with its candidates, as console signalling carries it.
        const gathered = new Promise((resolve) => {
          pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
        });
        await pc.setLocalDescription(await pc.createOffer());
        await Promise.race([gathered, new Promise((r) => setTimeout(r, 3000))]);
        return pc.localDescription.sdp;
      }, kind);
      send({ kind, offer });
      const { value } = await lines.next();
      const { answer } = JSON.parse(value);
      const result = await page.evaluate(async ({ sdp, count }) => {
        const timeout = (ms, what) => new Promise((_, reject) => setTimeout(() => reject(new Error(what)), ms));
        try {
          const t0 = performance.now();
          await pc.setRemoteDescription({ type: 'answer', sdp });
          const accepted = `ok ${pc.signalingState} ` +
            pc.getTransceivers().map((x) => `${x.mid}:${x.currentDirection}`).join(',');
          const openedAt = await Promise.race([opened, timeout(15000, 'data channel did not open')]);
          await Promise.race([connected, timeout(15000, 'not connected')]);
          // Messages of 1 to 1,200 bytes whose content depends on their index.
          const make = (i) => {
            const n = 1 + ((i * 7919) % 1200);
            const b = new Uint8Array(n);
            for (let k = 0; k < n; ++k) b[k] = (i * 31 + k * 17) & 0xff;
            return b;
          };
          let echoed = 0;
          let mismatch = '';
          const done = new Promise((resolve) => {
            dc.onmessage = (e) => {
              const got = new Uint8Array(e.data);
              const want = make(echoed);
              const same = got.length === want.length && got.every((v, k) => v === want[k]);
              if (!same && !mismatch) mismatch = `message ${echoed} differs (${got.length} bytes, want ${want.length})`;
              if (++echoed === count) resolve();
            };
          });
          for (let i = 0; i < count; ++i) dc.send(make(i));
          await Promise.race([done, timeout(30000, 'echoes missing')]);
          // With media: what Chromium learnt from our receiver reports about the streams it
          // sends (loss, jitter and, once a report answers one of its sender reports, RTT).
          let remoteInbound = [];
          if (pc.getTransceivers().length > 0) {
            const deadline = performance.now() + 20000;
            while (performance.now() < deadline) {
              const report = await pc.getStats();
              remoteInbound = [];
              report.forEach((s) => {
                if (s.type === 'remote-inbound-rtp') {
                  remoteInbound.push({ kind: s.kind, packetsLost: s.packetsLost, jitter: s.jitter,
                    roundTripTime: s.roundTripTime });
                }
              });
              if (remoteInbound.length >= 2 && remoteInbound.every((r) => r.roundTripTime !== undefined)) break;
              await new Promise((r) => setTimeout(r, 250));
            }
          }
          return { result: mismatch ? `mismatch: ${mismatch}` : accepted, echoed, state: pc.connectionState,
            ms_to_open: openedAt - t0, remote_inbound: remoteInbound };
        } catch (e) {
          return { result: `${e.name}: ${e.message}`, echoed: 0, state: pc.connectionState };
        } finally {
          pc.close();
        }
      }, { sdp: answer, count: counts[kind] });
      send({ kind, ...result });
    }
  }
  await ctx.close();
  server.close();
  rl.close();
  process.exit(0);
})().catch((e) => { send({ kind: 'fatal', result: String(e) }); process.exit(1); });
