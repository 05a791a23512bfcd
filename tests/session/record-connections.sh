#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes tests/session/real-connections.txt: every TCP connection of the
# captures recorded from real clients and servers (samples/demo.pcap,
# samples/wire.pcap), each direction's payload segment by segment as tshark
# follows it. Re-run when the samples are re-recorded.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
samples=$here/../../samples
out=$here/real-connections.txt
{
    echo "# Written by record-connections.sh from the captures in samples/: one block per"
    echo "# connection, '>' a client segment and '<' a server segment, in hex."
    for capture in demo.pcap wire.pcap; do
        streams=$(tshark -r "$samples/$capture" -T fields -e tcp.stream | sort -n | uniq)
        for stream in $streams; do
            echo "connection $capture $stream"
            tshark -r "$samples/$capture" -q -z "follow,tcp,raw,$stream" |
                awk '/^(Node|Follow|Filter|=)/ || $0 == "" { next }
                     /^\t/ { sub(/^\t/, ""); print "< " $0; next }
                     { print "> " $0 }'
        done
    done
} > "$out"
