// Headless Chromium (or, with the argument "firefox", headless Firefox ESR) for the relay
// benchmark (bench/relay_bench.cpp), driven by JSON lines on standard input, one answer line on
// standard output per command:
//   {"cmd":"offer","ordered":b}   → {"offer"}: a fresh peer connection in page A with one data
//                                   channel, offered whole (gathering complete)
//   {"cmd":"answer","sdp":s}      → {"ms_to_open","applied_at_ms"}: the answer applied → channel
//                                   open, and when it was applied (wall clock, ms since the epoch)
//   {"cmd":"self","ordered":b}    → {"ms_to_open"}: the same channel between page A and a peer
//                                   connection in page B that answers and echoes every message
//   {"cmd":"self_one_page","ordered":b} → {"ms_to_open"}: the same, the echoing peer connection
//                                   in page A beside the offering one
//   {"cmd":"echo","count","size","window","mark","timeout_ms"} → {"result","msgs_per_s","mb_per_s",
//                                   "p50_ms","p99_ms"}: `count` messages of `size` bytes, at most
//                                   `window` in flight, each echo matched by the sequence number
//                                   in its first 4 bytes; after `mark` echoes (0: none) it prints
//                                   {"mark"} and waits for one line before going on; a run that
//                                   takes longer than `timeout_ms` (120 s) fails
//   {"cmd":"close"}               → {"closed":true}
// Needs playwright-core (Chromium) or puppeteer-core (Firefox, over WebDriver BiDi) on NODE_PATH;
// run inside the network namespace the benchmark creates (Firefox reaches for the network at
// start-up).
const fs = require('fs');
const firefox = process.argv[2] === 'firefox';
const readline = require('readline');

const rl = readline.createInterface({ input: process.stdin });
const lines = rl[Symbol.asyncIterator]();
const send = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const pageCode = () => {
  const timeout = (ms, what) => new Promise((_, reject) => setTimeout(() => reject(new Error(what)), ms));
  window.timeout = timeout;
  window.offerWhole = async (pc) => {
    const gathered = new Promise((resolve) => {
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
    });
    await pc.setLocalDescription(await pc.createOffer());
    await Promise.race([gathered, new Promise((r) => setTimeout(r, 3000))]);
    return pc.localDescription.sdp;
  };
  window.makeChannel = (ordered) => {
    closeAll();
    window.pc = new RTCPeerConnection();
    window.dc = pc.createDataChannel('data', { ordered });
    dc.binaryType = 'arraybuffer';
    window.opened = new Promise((resolve) => { dc.onopen = () => resolve(performance.now()); });
  };
  // The echoing side: a peer connection that answers `sdp` and sends every message back on the
  // channel it was offered; its answer once gathering is complete.
  window.answerEchoing = async (sdp) => {
    const pc = new RTCPeerConnection();
    pc.ondatachannel = (e) => {
      const ch = e.channel;
      ch.binaryType = 'arraybuffer';
      ch.onmessage = (m) => ch.send(m.data);
    };
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') resolve();
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
      setTimeout(resolve, 3000);
    });
    return { pc, sdp: pc.localDescription.sdp };
  };
  window.closeAll = () => {
    for (const k of ['pc', 'echoPc']) {
      if (window[k]) { window[k].close(); window[k] = null; }
    }
  };
  window.applyAnswer = async (sdp) => {
    const t0 = performance.now();
    await pc.setRemoteDescription({ type: 'answer', sdp });
    const at = await Promise.race([opened, timeout(20000, 'data channel did not open')]);
    window.lastAnswerAppliedAt = performance.timeOrigin + t0;  // wall clock, ms since the epoch
    return at - t0;
  };
  // The echo run on window.dc; `mark` calls window.markReached once.
  window.echo = async ({ count, size, window: win, mark, timeout_ms: limit }) => {
    const rtts = new Float64Array(count);
    const sentAt = new Float64Array(count);
    const payload = new Uint8Array(size);
    for (let k = 0; k < size; ++k) payload[k] = (k * 17) & 0xff;
    let sent = 0;
    let echoed = 0;
    let bad = '';
    const view = new DataView(payload.buffer);
    const sendNext = () => {
      if (size >= 4) view.setUint32(0, sent);
      sentAt[sent] = performance.now();
      dc.send(payload);
      ++sent;
    };
    let resolveDone;
    const done = new Promise((r) => { resolveDone = r; });
    let paused = false;
    const pump = () => {
      while (!paused && sent < count && sent - echoed < win) sendNext();
    };
    dc.onmessage = async (e) => {
      const now = performance.now();
      const got = new Uint8Array(e.data);
      if (got.length !== size && !bad) bad = `echo of ${got.length} bytes`;
      const seq = size >= 4 ? new DataView(e.data).getUint32(0) : echoed;
      if (seq < count) rtts[seq] = now - sentAt[seq];
      ++echoed;
      if (echoed === count) { resolveDone(); return; }
      if (mark && echoed === mark) {
        paused = true;
        await window.markReached(mark);
        paused = false;
      }
      pump();
    };
    // What page A's connection sent over the session (the busiest candidate pair's counters): the
    // messages, the browser's resends and its SACKs of the echoes.
    const sentSoFar = async () => {
      let bytes = 0, packets = 0;
      (await pc.getStats()).forEach((r) => {
        if (r.type === 'candidate-pair' && (r.bytesSent || 0) > bytes) { bytes = r.bytesSent; packets = r.packetsSent || 0; }
      });
      return { bytes, packets };
    };
    const sent0 = await sentSoFar();
    const t0 = performance.now();
    pump();
    await Promise.race([done, timeout(limit || 120000, 'echoes missing')]).catch((e) => { bad = `${e.message} (${echoed} of ${count})`; });
    const secs = (performance.now() - t0) / 1000;
    dc.onmessage = null;
    const sent1 = await sentSoFar();
    const sorted = Array.from(rtts).sort((a, b) => a - b);
    const pct = (p) => sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
    return {
      result: bad || 'ok',
      echoed,
      msgs_per_s: echoed / secs,
      mb_per_s: (echoed * size) / secs / 1e6,
      p50_ms: pct(0.5),
      p99_ms: pct(0.99),
      tx_bytes: sent1.bytes - sent0.bytes,
      tx_packets: sent1.packets - sent0.packets,
    };
  };
};

// The browser with a fresh profile: newPage() and close().
const launch = async () => {
  if (firefox) {
    const puppeteer = require('puppeteer-core');
    const browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: '/usr/bin/firefox-esr',
      headless: true,
      extraPrefsFirefox: { 'app.update.enabled': false, 'browser.shell.checkDefaultBrowser': false },
    });
    return { newPage: () => browser.newPage(), close: () => browser.close() };
  }
  const { chromium } = require('playwright-core');
  const profile = fs.mkdtempSync('/tmp/flrelay-bench-');
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return {
    newPage: () => ctx.newPage(),
    close: async () => { await ctx.close(); fs.rmSync(profile, { recursive: true, force: true }); },
  };
};

(async () => {
  const ctx = await launch();
  const server = require('http').createServer((req, res) => res.end('<html></html>'));
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}/`;
  const a = await ctx.newPage();
  const b = await ctx.newPage();
  for (const p of [a, b]) {
    await p.goto(url);
    await p.evaluate(pageCode);
  }
  await a.exposeFunction('markReached', async (n) => { send({ mark: n }); await lines.next(); });
  for (;;) {
    const { value, done } = await lines.next();
    if (done) break;
    const c = JSON.parse(value);
    try {
      if (c.cmd === 'offer') {
        const offer = await a.evaluate(async (ordered) => { makeChannel(ordered); return offerWhole(pc); }, c.ordered);
        send({ offer });
      } else if (c.cmd === 'answer') {
        const ms = await a.evaluate((sdp) => applyAnswer(sdp), c.sdp);
        send({ ms_to_open: ms, applied_at_ms: await a.evaluate(() => lastAnswerAppliedAt) });
      } else if (c.cmd === 'self') {
        // Page B answers page A and echoes.
        const offer = await a.evaluate(async (ordered) => { makeChannel(ordered); return offerWhole(pc); }, c.ordered);
        const answer = await b.evaluate(async (sdp) => {
          closeAll();
          const r = await answerEchoing(sdp);
          window.echoPc = r.pc;
          return r.sdp;
        }, offer);
        send({ ms_to_open: await a.evaluate((sdp) => applyAnswer(sdp), answer) });
      } else if (c.cmd === 'self_one_page') {
        // Page A holds both peer connections: its own offering one and the echoing one.
        send(await a.evaluate(async (ordered) => {
          makeChannel(ordered);
          const offer = await offerWhole(pc);
          const r = await answerEchoing(offer);
          window.echoPc = r.pc;
          return { ms_to_open: await applyAnswer(r.sdp) };
        }, c.ordered));
      } else if (c.cmd === 'echo') {
        send(await a.evaluate((args) => echo(args), c));
      } else if (c.cmd === 'close') {
        await a.evaluate(() => closeAll());
        await b.evaluate(() => closeAll());
        send({ closed: true });
      }
    } catch (e) {
      send({ error: String(e) });
    }
  }
  await ctx.close();
  server.close();
  process.exit(0);
})().catch((e) => { send({ error: 'fatal ' + String(e) }); process.exit(1); });
