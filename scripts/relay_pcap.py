#!/usr/bin/env python3
"""Counts the packets of one relay-benchmark echo session per message and direction.

Reads a capture that bench/relay_bench wrote with FL_RELAY_PCAP=<dir> (one session between the
offering page and its answerer: the tool or the other Chromium peer connection). The payload is
encrypted, so each UDP datagram is classed by its length within its direction:
  data     a datagram carrying one DATA chunk of the echoed message and nothing else
  data+ack the same with a SACK bundled (at least 16 bytes longer than the direction's most
           common long datagram, taken as one lone DATA chunk; longer ones may also be DATA
           chunks of fragments packed together)
  ack      a short datagram (under 300 bytes): a SACK alone, or another control chunk
The offering side is the one that sends the first long datagram (the first message).
Usage: scripts/relay_pcap.py FILE.pcap [MESSAGES]   (MESSAGES: 20000 by default)
"""
import collections
import re
import subprocess
import sys

LINE = re.compile(r'^(\d+\.\d+) IP6? (\S+) > (\S+): UDP, length (\d+)')


def main():
    path = sys.argv[1]
    messages = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    out = subprocess.run(['tcpdump', '-nn', '-tt', '-r', path], capture_output=True, text=True).stdout
    packets = []
    for line in out.splitlines():
        m = LINE.match(line)
        if m:
            packets.append((float(m.group(1)), m.group(2), m.group(3), int(m.group(4))))
    if not packets:
        print(f'{path}: no UDP datagrams')
        return
    # The conversation with the most datagrams (ICE checks to other pairs are few).
    pairs = collections.Counter(tuple(sorted((s, d))) for _, s, d, _ in packets)
    (a, b), _ = pairs.most_common(1)[0]
    session = [p for p in packets if tuple(sorted((p[1], p[2]))) == (a, b)]
    first_long = next((p for p in session if p[3] >= 300), None)
    if first_long is None:
        print(f'{path}: no long datagram')
        return
    offerer = first_long[1]
    for who, name in ((offerer, 'offerer → answerer'), (b if offerer == a else a, 'answerer → offerer')):
        lens = [p[3] for p in session if p[1] == who]
        longs = [n for n in lens if n >= 300]
        base = collections.Counter(longs).most_common(1)[0][0] if longs else 0
        kinds = collections.Counter()
        for n in lens:
            if n < 300:
                kinds['ack'] += 1
            elif n >= base + 16:
                kinds['data+ack'] += 1
            else:
                kinds['data'] += 1
        total = sum(kinds.values())
        print(f'{name} ({who}): {total} datagrams, {total / messages:.3f} per message; '
              f"data {kinds['data'] / messages:.3f}, data+ack {kinds['data+ack'] / messages:.3f}, "
              f"ack {kinds['ack'] / messages:.3f} per message; lone DATA datagram {base} B")


if __name__ == '__main__':
    main()
