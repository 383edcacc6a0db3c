// Headless Chromium as the offering browser of a ferrylink session: it prints {"offer"} (with
// its gathered candidates), reads {"answer"}, applies it, waits for the data channel to open,
// sends `count` binary messages of `size` bytes whose content depends on their index, checks
// that each comes back byte for byte, closes the peer connection and prints {"result", "echoed"}.
// Arguments: ordered (true|false), count, size, and "extra" to open a second channel after
// the echoes, which the tool must close ("extra": "closed" in the result) while the first
// channel keeps echoing, "restart", "media" and "close_tools" (below). With FL_BROWSER=firefox
// the browser is headless Firefox ESR instead, driven by puppeteer-core over WebDriver BiDi. Needs
// playwright-core (Chromium) or puppeteer-core (Firefox) on NODE_PATH; run it in a network
// namespace (Firefox reaches for the network at start-up).
const fs = require('fs');
const readline = require('readline');

const rl = readline.createInterface({ input: process.stdin });
const lines = rl[Symbol.asyncIterator]();
const send = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const ordered = process.argv[2] !== 'false';
const count = Number(process.argv[3] || 100);
const size = Number(process.argv[4] || 1000);
const extra = process.argv[5] === 'extra';
// "restart": after the echoes, print {"phase": "sent"}, wait for a line (the local service is
// gone), send 20 messages into the void, print {"phase": "lost"}, wait for a line (the service
// is back) and echo `count` messages once more.
const restart = process.argv[5] === 'restart';
// "media": the offer also carries an audio and a video track (an oscillator and a painted
// canvas), which the page sends while it echoes.
const media = process.argv[5] === 'media';
// "close_tools": the page closes the tool's own channel as soon as it is announced, as Firefox
// does when it collects a channel its page keeps no reference to, and echoes once it is closed
// ("tools_channel": "closed" in the result).
const closeTools = process.argv[5] === 'close_tools';
// "burst" (with a number of rounds as the next argument): after the echoes, each round opens 16
// more channels and closes them all together once they are open, while the tool closes them too
// (it serves only the first), so that the two sides' resets of a stream cross; every channel
// must report "closed" within 5 s, and the first channel must still echo. The result has
// "stuck" (channels of all rounds not closed within 5 s), "stuck_rounds" (per round with any:
// its number, the ids and readyStates of its stuck channels) and "echo_lost" (rounds after
// which the first channel did not echo within 5 s).
const burst = process.argv[5] === 'burst';
// FL_BURST_ROUNDS, when set, replaces the number of rounds, and FL_BURST_CHANNELS sets how many
// channels a round opens and closes together (16): for runs by hand.
const rounds = Number(process.env.FL_BURST_ROUNDS || process.argv[6] || 0);
const burstChannels = Number(process.env.FL_BURST_CHANNELS || 16);
// "close_backlog": after the echoes, the page sends 1,000 messages at once, so that their echoes
// queue up in the tool, and closes the channel as soon as half of them came back. The channel
// must report "closed" (both directions of its stream reset: the tool's reset follows the
// messages it still had queued) within 10 s. The result has "backlog_channel" ("closed", or its
// readyState after 10 s) and "backlog_after_close" (echoes that came after the page closed the
// channel: the tool's queued messages that left before its reset).
const closeBacklog = process.argv[5] === 'close_backlog';

// The browser's profile lives only as long as this process, however it ends.
const profile = fs.mkdtempSync('/tmp/flrelay-check-');
process.on('exit', () => fs.rmSync(profile, { recursive: true, force: true }));

// The browser: newPage() and close().
const launch = async () => {
  if (process.env.FL_BROWSER === 'firefox') {
    const puppeteer = require('puppeteer-core');
    const browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: '/usr/bin/firefox-esr',
      headless: true,
      userDataDir: profile,
      extraPrefsFirefox: { 'app.update.enabled': false, 'browser.shell.checkDefaultBrowser': false },
    });
    return { newPage: () => browser.newPage(), close: () => browser.close() };
  }
  const { chromium } = require('playwright-core');
  return chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
};

(async () => {
  const ctx = await launch();
  const server = require('http').createServer((req, res) => res.end('<html></html>'));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const page = await ctx.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  const offer = await page.evaluate(async ({ ordered, media }) => {
    window.pc = new RTCPeerConnection();
    window.dc = pc.createDataChannel('data', { ordered });
    if (media) {
      const canvas = document.createElement('canvas');
      canvas.width = 320;
      canvas.height = 240;
      const g = canvas.getContext('2d');
      setInterval(() => { g.fillStyle = `rgb(${Math.floor(Math.random() * 255)},80,80)`; g.fillRect(0, 0, 320, 240); }, 33);
      const video = canvas.captureStream(30).getVideoTracks()[0];
      const ac = new AudioContext();
      const osc = ac.createOscillator();
      const dest = ac.createMediaStreamDestination();
      osc.connect(dest);
      osc.start();
      const audio = dest.stream.getAudioTracks()[0];
      const stream = new MediaStream([audio, video]);
      pc.addTrack(audio, stream);
      pc.addTrack(video, stream);
    }
    dc.binaryType = 'arraybuffer';
    window.opened = new Promise((resolve) => { dc.onopen = resolve; });
    const gathered = new Promise((resolve) => {
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
    });
    await pc.setLocalDescription(await pc.createOffer());
    await Promise.race([gathered, new Promise((r) => setTimeout(r, 3000))]);
    return pc.localDescription.sdp;
  }, { ordered, media });
  send({ offer });
  const { value } = await lines.next();
  const { answer } = JSON.parse(value);
  await page.exposeFunction('phase', async (name) => { send({ phase: name }); await lines.next(); });
  const result = await page.evaluate(async ({ sdp, count, size, extra, restart, closeTools, burst, rounds, burstChannels, closeBacklog }) => {
    const timeout = (ms, what) => new Promise((_, reject) => setTimeout(() => reject(new Error(what)), ms));
    const make = (i) => {
      const b = new Uint8Array(size);
      for (let k = 0; k < size; ++k) b[k] = (i * 31 + k * 17 + (k >> 8)) & 0xff;
      return b;
    };
    let echoed = 0;
    const toolsClosed = new Promise((resolve) => {
      if (!closeTools) return resolve();
      pc.ondatachannel = (e) => { e.channel.onclose = () => resolve(); e.channel.close(); };
    });
    try {
      await pc.setRemoteDescription({ type: 'answer', sdp });
      await Promise.race([opened, timeout(20000, 'data channel did not open')]);
      await Promise.race([toolsClosed, timeout(10000, "the tool's channel did not close")]);
      // Long enough for the tool to have ended the session had it taken that close for an end.
      if (closeTools) await new Promise((r) => setTimeout(r, 500));
      // Echoes may come back in another order on an unordered channel: match by content.
      const want = new Map();
      for (let i = 0; i < count; ++i) want.set(make(i).join(','), (want.get(make(i).join(',')) || 0) + 1);
      let mismatch = '';
      const done = new Promise((resolve) => {
        dc.onmessage = (e) => {
          const key = new Uint8Array(e.data).join(',');
          const n = want.get(key) || 0;
          if (!n && !mismatch) mismatch = `unexpected message of ${e.data.byteLength} bytes`;
          else want.set(key, n - 1);
          if (++echoed === count) resolve();
        };
      });
      // A window of 64 messages in flight.
      let sent = 0;
      const pump = async () => {
        while (sent < count) {
          if (sent - echoed >= 64 || dc.bufferedAmount > 1 << 20) { await new Promise((r) => setTimeout(r, 1)); continue; }
          dc.send(make(sent++));
        }
      };
      await Promise.race([Promise.all([pump(), done]), timeout(60000, `echoes missing (${echoed} of ${count})`)]);
      if (restart) {
        await window.phase('sent');
        dc.onmessage = null;
        for (let i = 0; i < 20; ++i) dc.send(make(i));
        await new Promise((r) => setTimeout(r, 500));
        await window.phase('lost');
        let again = 0;
        const back = new Promise((resolve) => { dc.onmessage = () => { if (++again === count) resolve(); }; });
        for (let i = 0; i < count; ++i) dc.send(make(i));
        await Promise.race([back, timeout(20000, `echoes after the restart missing (${again} of ${count})`)]);
        echoed = again;
      }
      const out = { result: mismatch ? `mismatch: ${mismatch}` : 'ok', echoed };
      if (closeTools) out.tools_channel = 'closed';
      if (extra) {
        const second = pc.createDataChannel('extra');
        out.extra = await Promise.race([new Promise((r) => { second.onclose = () => r('closed'); }),
          new Promise((r) => setTimeout(() => r(`still ${second.readyState}`), 10000))]);
        // The first channel is still served.
        const again = new Promise((r) => { dc.onmessage = (e) => r(e.data.byteLength); });
        dc.send(make(0));
        out.after_extra = await Promise.race([again, new Promise((r) => setTimeout(() => r(-1), 5000))]);
      }
      if (burst) {
        out.stuck = 0;
        out.stuck_rounds = [];
        out.echo_lost = [];
        const start = Date.now();
        // The first channel carries a message every 250 ms meanwhile, so that the tool, which
        // ends a session after seconds without one, outlives a round that waits its 5 s.
        let echoed = () => {};
        dc.onmessage = () => echoed();
        const keepalive = setInterval(() => { if (dc.readyState === 'open') dc.send(make(0)); }, 250);
        for (let round = 0; round < rounds; ++round) {
          const channels = [];
          const closed = [];
          const opened = [];
          for (let i = 0; i < burstChannels; ++i) {
            const c = pc.createDataChannel(`burst${round}.${i}`);
            channels.push(c);
            closed.push(new Promise((r) => { c.onclose = r; }));
            // Open, or already closed by the tool before the page saw it open.
            opened.push(new Promise((r) => { c.onopen = r; c.addEventListener('close', r); }));
          }
          await Promise.race([Promise.all(opened), new Promise((r) => setTimeout(r, 5000))]);
          for (const c of channels) c.close();
          await Promise.race([Promise.all(closed), new Promise((r) => setTimeout(r, 5000))]);
          const stuck = channels.filter((c) => c.readyState !== 'closed');
          if (stuck.length) {
            out.stuck += stuck.length;
            out.stuck_rounds.push({ round, channels: stuck.map((c) => `${c.id} ${c.readyState}`) });
          }
          // The first channel still echoes.
          const again = new Promise((r) => { echoed = r; });
          if (dc.readyState === 'open') dc.send(make(round));
          if (!await Promise.race([again.then(() => true), new Promise((r) => setTimeout(() => r(false), 5000))])) {
            out.echo_lost.push(`${round} ${dc.readyState}`);
          }
        }
        clearInterval(keepalive);
        out.burst_ms = Date.now() - start;
      }
      if (closeBacklog) {
        out.backlog_after_close = 0;
        let back = 0;
        let closing = false;
        const half = new Promise((resolve) => {
          dc.onmessage = () => {
            if (closing) ++out.backlog_after_close;
            if (++back === 500) resolve();
          };
        });
        for (let i = 0; i < 1000; ++i) dc.send(make(i));
        await Promise.race([half, timeout(10000, `backlog echoes missing (${back} of 500)`)]);
        const closed = new Promise((r) => { dc.onclose = () => r('closed'); });
        closing = true;
        dc.close();
        out.backlog_channel = await Promise.race([closed, new Promise((r) => setTimeout(() => r(`still ${dc.readyState}`), 10000))]);
      }
      return out;
    } catch (e) {
      return { result: `${e.name}: ${e.message}`, echoed };
    } finally {
      pc.close();
    }
  }, { sdp: answer, count, size, extra, restart, closeTools, burst, rounds, burstChannels, closeBacklog });
  send(result);
  await ctx.close();
  server.close();
  rl.close();
  process.exit(0);
})().catch((e) => { send({ result: 'fatal ' + String(e) }); process.exit(1); });
