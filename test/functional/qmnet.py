"""Building and driving local Quillmere networks: shared by the functional
tests and scripts/devnet.

A Network owns a directory with one data directory per node (node0, node1, ...),
creates each node's key and founding vote with `quillmere --genVote`, writes one
genesis.json into every node's directory and starts, stops and kills real
`quillmere` processes on loopback. Every process it starts is ended by close(),
which also runs at interpreter exit.
"""

import atexit
import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

ENODE_RE = re.compile(r"^enode://([0-9a-f]{128})@([0-9.]+):(\d+)")

_live_networks = []
# Loopback and test-host addresses never go through a proxy.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def _cleanup_all():
    for net in list(_live_networks):
        net.close()


atexit.register(_cleanup_all)


def port_is_free(port):
    """True when both TCP and UDP `port` can be bound on 127.0.0.1."""
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def free_port_block(count, start=20000, end=60000, avoid=()):
    """A base port such that base .. base+count-1 are all free (TCP and UDP)
    and none of them is in `avoid`."""
    import random
    rnd = random.SystemRandom()
    for _ in range(200):
        base = rnd.randrange(start, end - count)
        block = range(base, base + count)
        if any(p in avoid for p in block):
            continue
        if all(port_is_free(p) for p in block):
            return base
    raise RuntimeError("no free block of %d ports" % count)


def wait_until(predicate, timeout, interval=0.2, what="condition"):
    """Polls predicate() until it is truthy; returns its value or raises
    TimeoutError naming `what`."""
    deadline = time.monotonic() + timeout
    last_exc = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except (OSError, RpcError, ValueError) as exc:  # node not up yet
            last_exc = exc
        time.sleep(interval)
    raise TimeoutError("timed out after %ss waiting for %s%s" %
                       (timeout, what, " (last error: %s)" % last_exc if last_exc else ""))


class RpcError(Exception):
    pass


class Node:
    """One node: its data directory, ports and (when running) its process."""

    def __init__(self, net, index, tcp_port, udp_port, http_port):
        self.net = net
        self.index = index
        self.dir = os.path.join(net.root, "node%d" % index)
        self.tcp_port = tcp_port
        self.udp_port = udp_port
        self.http_port = http_port
        self.proc = None
        self.log_path = os.path.join(net.root, "node%d.log" % index)
        self.prefix = []  # command prefix, e.g. to run inside a network namespace
        self.http_host = "127.0.0.1"
        self.public_key = None
        self.vote = None  # the genVote JSON member value
        self.enode = None

    # ---- set-up -------------------------------------------------------
    def gen_vote(self):
        os.makedirs(self.dir, exist_ok=True)
        out = subprocess.run([self.net.binary, "--genVote", "--dataDir", self.dir],
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError("genVote failed (%d): %s" % (out.returncode, out.stderr))
        text = out.stdout
        obj_end = text.rindex("}") + 1
        votes = json.loads(text[:obj_end])
        ((pub, vote),) = votes.items()
        enode_line = text[obj_end:].strip().splitlines()[-1]
        m = ENODE_RE.match(enode_line)
        if not m:
            raise RuntimeError("unexpected genVote output: %r" % text)
        self.public_key = pub
        self.vote = vote
        node_id = m.group(1)
        self.enode = "enode://%s@127.0.0.1:%d" % (node_id, self.tcp_port)
        if self.udp_port != self.tcp_port:
            self.enode += "?discport=%d" % self.udp_port
        return pub, vote

    # ---- process control ---------------------------------------------
    def args(self):
        return [self.net.binary, "--dataDir", self.dir,
                "--tcpPort", str(self.tcp_port), "--udpPort", str(self.udp_port),
                "--http", "--httpAddr", self.http_host, "--httpPort", str(self.http_port),
                "--db", self.net.db] + self.net.extra_args

    def start(self, extra_args=()):
        if self.running():
            raise RuntimeError("node%d already running" % self.index)
        log = open(self.log_path, "ab")
        log.write(b"\n==== start %s ====\n" % time.strftime("%H:%M:%S").encode())
        log.flush()
        self.proc = subprocess.Popen(self.prefix + self.args() + list(extra_args), stdout=log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        log.close()
        return self

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Sends `sig` (None: send nothing, the signal went already) and waits;
        returns the exit status (None if it had to be killed). A second
        SIGTERM would make the node exit at once, so signal only once."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            if sig is not None:
                self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                self.proc = None
                return None
        rc = self.proc.returncode
        self.proc = None
        return rc

    def kill(self):
        return self.stop(signal.SIGKILL)

    def log(self):
        try:
            with open(self.log_path, "r", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # ---- JSON-RPC -----------------------------------------------------
    def rpc(self, method, params=None, timeout=5):
        body = {"jsonrpc": "2.0", "id": 1, "method": method,
                "params": [] if params is None else params}
        req = urllib.request.Request("http://%s:%d/" % (self.http_host, self.http_port),
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
        with _OPENER.open(req, timeout=timeout) as resp:
            reply = json.loads(resp.read())
        if "error" in reply:
            raise RpcError("%s: %s" % (method, reply["error"]))
        return reply.get("result")

    def sync_status(self):
        return self.rpc("qor_syncing")["status"]

    def height(self):
        return int(self.rpc("qor_syncing")["currentBlockHeight"])

    def blocks_by_index(self, index):
        return self.rpc("qor_getBlocksByIndex", [index]) or []

    def latest_index(self, upto=10000):
        """Highest index holding a block (probing upwards)."""
        i = 1
        while i < upto and self.blocks_by_index(i + 1):
            i += 1
        return i


class Network:
    """A local network of `count` nodes under `root`.

    block_time: slot length in seconds. genesis_delay: seconds from now to
    the genesis timestamp. Ports: node i uses tcp/udp base_port+i and http
    http_port+i (free blocks are chosen when not given).
    """

    def __init__(self, binary, root, count=4, block_time=2, genesis_delay=3,
                 base_port=None, http_port=None, db="leveldb", extra_args=()):
        self.binary = os.path.abspath(binary)
        self.root = os.path.abspath(root)
        self.count = count
        self.block_time = block_time
        self.genesis_delay = genesis_delay
        self.db = db
        self.extra_args = list(extra_args)
        if base_port is None:
            base_port = free_port_block(count)
        if http_port is None:
            http_port = free_port_block(count, avoid=range(base_port, base_port + count))
        self.nodes = [Node(self, i, base_port + i, base_port + i, http_port + i)
                      for i in range(count)]
        self.genesis = None
        _live_networks.append(self)

    def genesis_path(self, node):
        return os.path.join(node.dir, "genesis.json")

    def exists(self):
        return all(os.path.exists(self.genesis_path(n)) for n in self.nodes)

    def create(self, voters=None):
        """Keys, votes and one shared genesis.json. `voters`: indexes of the
        nodes whose votes found the network (default: all)."""
        os.makedirs(self.root, exist_ok=True)
        alloc = {}
        for n in self.nodes:
            pub, vote = n.gen_vote()
            if voters is None or n.index in voters:
                alloc[pub] = vote
        ts = int(time.time()) + self.genesis_delay
        self.genesis = {
            "config": {"chainId": 1, "blockTime": self.block_time},
            "timestamp": hex(ts),
            "extraData": "0x",
            "parentHash": "0x" + "0" * 64,
            "allocVotes": alloc,
            "bootNodes": [n.enode for n in self.nodes],
        }
        for n in self.nodes:
            with open(self.genesis_path(n), "w") as f:
                json.dump(self.genesis, f, indent=2, sort_keys=True)
        return self

    def load(self):
        """Reads back an existing network's genesis and node keys."""
        with open(self.genesis_path(self.nodes[0])) as f:
            self.genesis = json.load(f)
        for n, enode in zip(self.nodes, self.genesis["bootNodes"]):
            n.enode = enode
        return self

    def genesis_time(self):
        return int(self.genesis["timestamp"], 16)

    def start(self, which=None):
        for n in self.select(which):
            n.start()
        return self

    def select(self, which):
        if which is None:
            return self.nodes
        return [self.nodes[i] for i in which]

    def wait_rpc(self, which=None, timeout=30):
        for n in self.select(which):
            wait_until(lambda: n.rpc("qor_syncing"), timeout, what="RPC of node%d" % n.index)

    def close(self):
        for n in self.nodes:
            if n.running():
                n.stop(signal.SIGTERM, timeout=5)
            if n.proc is not None and n.proc.poll() is None:
                n.proc.kill()
                n.proc.wait()
        if self in _live_networks:
            _live_networks.remove(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
