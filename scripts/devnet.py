#!/usr/bin/python3
"""A local Quillmere network in the foreground.

Creates N node directories (keys and founding votes from `quillmere --genVote`),
one shared genesis.json, starts every node with LevelDB and JSON-RPC, prints
the endpoints and keeps running until Ctrl-C, which stops every node cleanly.
Started again on the same directory it resumes the same chain; --fresh starts
a new one.
"""

import argparse
import os
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test", "functional"))
from qmnet import Network, wait_until  # noqa: E402


def main():
    ap = argparse.ArgumentParser(
        prog="scripts/devnet",
        description="Start a local Quillmere network (Ctrl-C stops it).")
    ap.add_argument("-n", "--nodes", type=int, default=4, help="number of nodes (default 4)")
    ap.add_argument("--block-time", type=int, default=2, help="slot length in seconds (default 2)")
    ap.add_argument("--port", type=int, default=30303,
                    help="TCP/UDP port of node 0; node i uses port+i (default 30303)")
    ap.add_argument("--http-port", type=int, default=8545,
                    help="JSON-RPC port of node 0; node i uses http-port+i (default 8545)")
    ap.add_argument("--dir", default="devnet", help="network directory (default ./devnet)")
    ap.add_argument("--fresh", action="store_true", help="delete the directory and start a new chain")
    ap.add_argument("--binary", default="build-release/bin/quillmere", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.nodes < 1 or args.block_time < 1:
        ap.error("--nodes and --block-time must be at least 1")

    if args.fresh and os.path.isdir(args.dir):
        shutil.rmtree(args.dir)
    net = Network(args.binary, args.dir, count=args.nodes, block_time=args.block_time,
                  genesis_delay=5, base_port=args.port, http_port=args.http_port)
    if net.exists():
        net.load()
        print("devnet: resuming the chain in %s (genesis %s)" % (net.root, net.genesis["timestamp"]))
    else:
        net.create()
        print("devnet: created a new %d-node network in %s" % (args.nodes, net.root))

    stopping = []

    def on_signal(signum, _frame):
        if stopping:
            return
        stopping.append(signum)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    net.start()
    try:
        net.wait_rpc(timeout=30)
    except TimeoutError as exc:
        print("devnet: a node did not come up: %s" % exc)
        for n in net.nodes:
            if not n.running():
                print("---- node%d exited; its log (%s) ends with:" % (n.index, n.log_path))
                print("\n".join(n.log().splitlines()[-20:]))
        net.close()
        return 1

    print()
    for n in net.nodes:
        print("node%d  JSON-RPC http://127.0.0.1:%d  p2p %s  log %s" %
              (n.index, n.http_port, n.enode[:24] + "..." + n.enode[-22:], n.log_path))
    print()
    print("Try:")
    print("  curl -s -X POST -H 'Content-Type: application/json' "
          "--data '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"qor_getBlocksByIndex\",\"params\":[1]}' "
          "http://127.0.0.1:%d/" % net.nodes[0].http_port)
    print()
    print("Ctrl-C stops every node.")

    last = None
    while not stopping:
        time.sleep(1)
        dead = [n for n in net.nodes if not n.running()]
        if dead:
            print("devnet: node%d exited unexpectedly; see %s" % (dead[0].index, dead[0].log_path))
            break
        try:
            status = net.nodes[0].rpc("qor_syncing", timeout=2)
            line = "height %s, node0 %s" % (status["currentBlockHeight"], status["status"])
            if line != last:
                print("devnet: " + line)
                last = line
        except Exception:  # noqa: BLE001 - a busy node is not a reason to stop
            pass

    print("\ndevnet: stopping the nodes ...")
    for n in net.nodes:
        if n.running():
            n.proc.send_signal(signal.SIGTERM)
    for n in net.nodes:
        rc = n.stop(None, timeout=10)
        print("node%d stopped (exit status %s)" % (n.index, rc))
    net.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
