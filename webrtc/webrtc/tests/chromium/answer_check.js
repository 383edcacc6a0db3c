// Drives headless Chromium for the answer test: for each kind of offer it prints one JSON line
// {"kind", "offer"} on standard output, reads one JSON line {"answer"} from standard input,
// applies it with setRemoteDescription and prints {"kind", "result"}: "ok" or the error text.
// Started by the test inside a network namespace; needs playwright-core on NODE_PATH.
const { chromium } = require('playwright-core');
const fs = require('fs');
const readline = require('readline');

const rl = readline.createInterface({ input: process.stdin });
const lines = rl[Symbol.asyncIterator]();
const send = (o) => process.stdout.write(JSON.stringify(o) + '\n');

// The browser's profile lives only as long as this process, however it ends.
const profile = fs.mkdtempSync('/tmp/flsdp-check-');
process.on('exit', () => fs.rmSync(profile, { recursive: true, force: true }));

(async () => {
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    permissions: ['camera', 'microphone'],
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream'],
  });
  const server = require('http').createServer((req, res) => res.end('<html></html>'));
  await new Promise((r) => server.listen(8124, '127.0.0.1', r));
  const page = await ctx.newPage();
  await page.goto('http://127.0.0.1:8124/');
  // 'rejected' is an audio/video offer that the test answers with both media sections refused.
  for (const kind of ['data', 'media', 'simulcast', 'rejected']) {
    const offer = await page.evaluate(async (kind) => {
      window.pc = new RTCPeerConnection();
      if (kind !== 'data') {
        const media = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
        pc.addTrack(media.getAudioTracks()[0], media);
        const video = media.getVideoTracks()[0];
        if (kind === 'simulcast') {
          pc.addTransceiver(video, { streams: [media], sendEncodings: [{ rid: 'h' }, { rid: 'm', scaleResolutionDownBy: 2 }, { rid: 'l', scaleResolutionDownBy: 4 }] });
        } else {
          pc.addTrack(video, media);
        }
      }
      pc.createDataChannel('data');
      await pc.setLocalDescription(await pc.createOffer());
      return pc.localDescription.sdp;
    }, kind);
    send({ kind, offer });
    const { value } = await lines.next();
    const { answer } = JSON.parse(value);
    const result = await page.evaluate(async (sdp) => {
      try {
        await pc.setRemoteDescription({ type: 'answer', sdp });
        const t = pc.getTransceivers().map((x) => `${x.mid}:${x.currentDirection}`).join(',');
        return `ok ${pc.signalingState} ${t}`;
      } catch (e) {
        return `${e.name}: ${e.message}`;
      } finally {
        pc.close();
      }
    }, answer);
    send({ kind, result });
  }
  await ctx.close();
  server.close();
  rl.close();
  process.exit(0);
})().catch((e) => { send({ kind: 'fatal', result: String(e) }); process.exit(1); });
