#!/usr/bin/env python3
"""Lines up the steps of each relay channel opening that bench/relay_bench kept (FL_RELAY_KEEP,
with FL_RELAY_TOOL_LOG=info): the packets on the wire (STUN checks, DTLS flights, the first SCTP
packets) and the tool's own log lines, in ms after the page began to apply the answer (the
benchmark's answer → open starts there). The last line is when the page saw the channel open.
Usage: scripts/relay_open.py DIR   (DIR holds open-relay.txt, open-relay.pcap and tool.log)
"""
import datetime
import os
import re
import statistics
import subprocess
import sys

HEAD = re.compile(r'^(\d+\.\d+) IP6? (\S+) > (\S+): UDP, length (\d+)')
LOG = re.compile(r'^\[(\S+)Z \S+ +\S+\] (.*)$')
STEPS = [
    ('signaling state changed to stable', 'answer set'),
    ('ICE connection state changed: checking', 'ICE checking'),
    ('ICE connection state changed: connected', 'ICE connected'),
    ('peer connection state changed: connected', 'DTLS done'),
    ("' open.", 'channel open (tool)'),
]


def packets(path):
    out = subprocess.run(['tcpdump', '-nn', '-tt', '-x', '-r', path], capture_output=True, text=True).stdout
    cur = None
    for line in out.splitlines():
        m = HEAD.match(line)
        if m:
            if cur:
                yield cur
            cur = [float(m.group(1)), m.group(2), m.group(3), bytearray()]
        elif cur is not None and line.startswith('\t0x'):
            cur[3] += bytes.fromhex(''.join(line.split(':', 1)[1].split()))
    if cur:
        yield cur


def kind(payload):
    if len(payload) < 2:
        return None
    b = payload[0]
    if b in (0, 1):
        t = (payload[0] << 8) | payload[1]
        return {0x0001: 'STUN request', 0x0101: 'STUN response'}.get(t, 'STUN other')
    if 20 <= b <= 63:
        if b == 22 and len(payload) > 13 and payload[3:5] == b'\x00\x00':  # epoch 0: clear
            return {1: 'ClientHello', 2: 'ServerHello', 3: 'HelloVerifyRequest', 11: 'Certificate',
                    16: 'ClientKeyExchange'}.get(payload[13], f'handshake {payload[13]}')
        if b == 22:
            return 'Finished'
        if b == 20:
            return 'ChangeCipherSpec'
        if b == 23:
            return 'SCTP'
        if b >= 32:
            return 'DTLS 1.3 record'
        return f'DTLS {b}'
    return None


def main():
    d = sys.argv[1]
    sessions = []
    for line in open(os.path.join(d, 'open-relay.txt')):
        handed, ms, applied = line.split()
        sessions.append((float(applied), float(ms), float(handed)))
    events = []
    for t, src, dst, raw in packets(os.path.join(d, 'open-relay.pcap')):
        payload = raw[28:]  # IPv4 + UDP headers
        k = kind(payload)
        if k:
            events.append((t, k, src.rsplit('.', 1)[1], dst.rsplit('.', 1)[1]))
    for line in open(os.path.join(d, 'tool.log'), errors='replace'):
        m = LOG.match(line.strip())
        if not m:
            continue
        for needle, name in STEPS:
            if needle in m.group(2):
                when = datetime.datetime.fromisoformat(m.group(1)).replace(tzinfo=datetime.timezone.utc).timestamp()
                events.append((when, 'tool: ' + name, None, None))
    events.sort()
    rows = []
    for i, (t0, ms, handed) in enumerate(sessions):
        t1 = sessions[i + 1][0] if i + 1 < len(sessions) else float('inf')
        first = {'answer handed to the page': (handed - t0) * 1000}
        mine = [e for e in events if t0 - 0.05 <= e[0] < min(t1, t0 + 1.0)]
        # The tool is the DTLS client: its port is the one the ClientHello leaves from.
        tool_port = next((e[2] for e in mine if e[1] == 'ClientHello'), None)
        for t, what, src, _ in mine:
            key = what
            if src is not None:
                key = ('tool → page: ' if src == tool_port else 'page → tool: ') + what
            first.setdefault(key, (t - t0) * 1000)
        rows.append((ms, first))
    keys = []
    for _, first in rows:
        for k, v in sorted(first.items(), key=lambda kv: kv[1]):
            if k not in keys:
                keys.append(k)
    print(f'{len(rows)} openings; median ms after the page began to apply the answer (first of each):')
    for k in keys:
        vals = [first[k] for _, first in rows if k in first]
        print(f'  {k:40s} {statistics.median(vals):8.2f}  (min {min(vals):.2f}, max {max(vals):.2f}, n {len(vals)})')
    print(f'  {"channel open (page)":40s} {statistics.median([ms for ms, _ in rows]):8.2f}')


if __name__ == '__main__':
    main()
