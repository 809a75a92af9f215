"""Whole-network behaviour of several real nodes on loopback."""

import os
import shutil
import signal
import subprocess
import time
import unittest

from fixture import NetworkTestCase
from qmnet import Network, wait_until


def chain_by_index(node, upto):
    """{index: sorted list of block hashes} for indexes 1..upto."""
    out = {}
    for i in range(1, upto + 1):
        out[i] = sorted(b["header"]["hash"] for b in node.blocks_by_index(i))
    return out


def blocks_by_height(node, heights):
    """{height: [block JSON]} for the heights that hold blocks."""
    out = {}
    for h in heights:
        blocks = node.rpc("qor_getBlocksByHeight", [h])
        if blocks:
            out[h] = blocks
    return out


def common_index(nodes):
    return min(n.latest_index() for n in nodes)


class FourNodeNetwork(NetworkTestCase):
    def test_agree_propose_in_order_and_carry_transactions(self):
        net = self.network(4, block_time=2, genesis_delay=6).create().start()
        net.wait_rpc()
        t0 = net.genesis_time()
        # Round 2 (slots 2-5) and round 3 (slots 6-9) must be through.
        wait_until(lambda: time.time() > t0 + 2 * 10 and all(
            n.latest_index() >= 8 for n in net.nodes), 60, what="nine slots of blocks")
        for n in net.nodes:
            self.assertEqual(n.sync_status(), "synced", "node%d" % n.index)

        # Genesis voters in member order (sorted member names) propose slots 2-5;
        # from slot 6 the same votes sorted by number.
        members = sorted(net.genesis["allocVotes"])
        by_number = sorted(members, key=lambda k: net.genesis["allocVotes"][k]["number"][2:])
        expected = {2 + i: members[i] for i in range(4)}
        expected.update({6 + i: by_number[i] for i in range(4)})
        produced = blocks_by_height(net.nodes[0], range(2, 10))
        self.assertGreaterEqual(len(produced), 7, "slots 2-9 should nearly all hold a block")
        for h, blocks in produced.items():
            for b in blocks:
                self.assertEqual(b["header"]["proposerPubKey"], expected[h].lower(),
                                 "proposer of slot %d" % h)

        # Transactions sent to different nodes end up in blocks on every node.
        sent = {}
        for n in net.nodes:
            data = "0x%0128x" % (0xabc000 + n.index)
            sent[n.rpc("qor_sendTransaction", {"data": data})] = data

        def included_everywhere():
            found = []
            for n in net.nodes:
                seen = set()
                top = n.latest_index()
                for i in range(max(2, top - 12), top + 1):
                    for b in n.blocks_by_index(i):
                        for tx in b["transactions"] or []:
                            seen.add(tx["hash"])
                found.append(set(sent) <= seen)
            return all(found)

        wait_until(included_everywhere, 40, interval=1, what="transactions in blocks on all nodes")

        # Every node holds the same blocks at every index that all of them hold.
        top = common_index(net.nodes)
        chains = [chain_by_index(n, top) for n in net.nodes]
        for c in chains[1:]:
            self.assertEqual(c, chains[0])


class RestartAndCatchUp(NetworkTestCase):
    def test_killed_node_restarts_and_catches_up(self):
        net = self.network(4, block_time=2, genesis_delay=6).create().start()
        net.wait_rpc()
        wait_until(lambda: net.nodes[0].latest_index() >= 5, 60, what="first blocks")
        victim = net.nodes[3]
        victim.kill()
        before = net.nodes[0].latest_index()
        wait_until(lambda: net.nodes[0].latest_index() >= before + 3, 40,
                   what="the others to keep producing")
        victim.start()
        wait_until(lambda: victim.sync_status() == "synced" and
                   victim.latest_index() >= net.nodes[0].latest_index() - 1, 90,
                   interval=1, what="the restarted node to catch up")
        top = common_index(net.nodes)
        mine = chain_by_index(victim, top)
        theirs = chain_by_index(net.nodes[0], top)
        for i in range(1, top + 1):
            self.assertEqual(len(mine[i]), len(set(mine[i])), "duplicate at index %d" % i)
            self.assertTrue(set(theirs[i]) <= set(mine[i]) or set(mine[i]) <= set(theirs[i]),
                            "index %d differs: %s vs %s" % (i, mine[i], theirs[i]))
            self.assertTrue(mine[i], "index %d lost" % i)


class LateJoiner(NetworkTestCase):
    def test_late_joiner_syncs_and_takes_its_turn(self):
        net = self.network(4, block_time=2, genesis_delay=6).create()
        net.start([0, 1, 2])
        net.wait_rpc([0, 1, 2])
        t0 = net.genesis_time()
        wait_until(lambda: time.time() >= t0 + 10 * 2, 40, interval=0.5, what="ten slots")
        late = net.nodes[3]
        late.start()
        wait_until(lambda: late.sync_status() == "synced" and
                   late.latest_index() >= net.nodes[0].latest_index() - 1, 90,
                   interval=1, what="the late joiner to sync")
        joined_slot = int((time.time() - t0) / 2) + 1
        key = late.public_key.lower()

        def proposed_after_join():
            top = net.nodes[0].latest_index()
            for i in range(max(2, top - 10), top + 1):
                for b in net.nodes[0].blocks_by_index(i):
                    h = b["header"]
                    if h["proposerPubKey"] == key and h["height"] > joined_slot:
                        return True
            return False

        wait_until(proposed_after_join, 60, interval=1, what="a block proposed by the late joiner")


class Reconnect(NetworkTestCase):
    def test_survivor_reconnects_to_returning_peer(self):
        net = self.network(2, block_time=1, genesis_delay=5).create().start()
        net.wait_rpc()
        a, b = net.nodes
        wait_until(lambda: a.latest_index() >= 4, 40, what="first blocks")
        b.kill()
        time.sleep(3)
        b.start()
        restart = time.time()
        key = b.public_key.lower()

        def a_has_new_block_from_b():
            top = a.latest_index()
            for i in range(max(2, top - 8), top + 1):
                for blk in a.blocks_by_index(i):
                    h = blk["header"]
                    if h["proposerPubKey"] == key and h["timestamp"] > restart + 1:
                        return True
            return False

        wait_until(a_has_new_block_from_b, 100, interval=1,
                   what="the survivor to receive blocks of the returning node")


def netns_usable():
    if os.geteuid() != 0 or not shutil.which("ip"):
        return "needs root and iproute2"
    probe = "qmprobe%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True)
    if r.returncode != 0:
        return "ip netns does not work here: %s" % r.stderr.decode().strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


class SeparateHosts(NetworkTestCase):
    """Four nodes in four network namespaces on one bridge, each on the
    default ports at its own address."""

    SUBNET = "10.213.77"

    def setUp(self):
        super().setUp()
        why = netns_usable()
        if why:
            self.skipTest("separate hosts skipped: " + why)
        self.tag = "qm%d" % (os.getpid() % 10000)
        self.bridge = self.tag + "br"
        self.cleanup_cmds = []
        self.sh("ip", "link", "add", self.bridge, "type", "bridge")
        self.cleanup_cmds.append(["ip", "link", "del", self.bridge])
        self.sh("ip", "addr", "add", "%s.254/24" % self.SUBNET, "dev", self.bridge)
        self.sh("ip", "link", "set", self.bridge, "up")
        self.ns = []
        for i in range(4):
            ns = "%sn%d" % (self.tag, i)
            self.sh("ip", "netns", "add", ns)
            self.cleanup_cmds.append(["ip", "netns", "del", ns])
            host, peer = "%sh%d" % (self.tag, i), "%sp%d" % (self.tag, i)
            self.sh("ip", "link", "add", host, "type", "veth", "peer", "name", peer)
            self.sh("ip", "link", "set", peer, "netns", ns)
            self.sh("ip", "link", "set", host, "master", self.bridge)
            self.sh("ip", "link", "set", host, "up")
            self.sh("ip", "netns", "exec", ns, "ip", "addr", "add", "%s.%d/24" % (self.SUBNET, i + 1), "dev", peer)
            self.sh("ip", "netns", "exec", ns, "ip", "link", "set", peer, "up")
            self.sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
            self.ns.append(ns)

    def tearDown(self):
        super().tearDown()
        for cmd in reversed(getattr(self, "cleanup_cmds", [])):
            subprocess.run(cmd, capture_output=True)

    def sh(self, *cmd):
        subprocess.run(cmd, check=True, capture_output=True)

    def test_nodes_on_separate_hosts_agree(self):
        net = self.network(4, block_time=2, genesis_delay=8, base_port=30303, http_port=8545)
        # Same default ports everywhere, each node at its own address.
        for i, n in enumerate(net.nodes):
            n.tcp_port = n.udp_port = 30303
            n.http_port = 8545
            n.addr = "%s.%d" % (self.SUBNET, i + 1)
        net.create()
        for n in net.nodes:
            n.enode = n.enode.replace("127.0.0.1", n.addr)
        net.genesis["bootNodes"] = [n.enode for n in net.nodes]
        import json
        for n in net.nodes:
            with open(net.genesis_path(n), "w") as f:
                json.dump(net.genesis, f, indent=2, sort_keys=True)
        for i, n in enumerate(net.nodes):
            n.prefix = ["ip", "netns", "exec", self.ns[i]]
            n.http_host = n.addr
            n.start()
        net.wait_rpc(timeout=30)
        wait_until(lambda: all(n.latest_index() >= 7 for n in net.nodes), 90, interval=1,
                   what="blocks on every host")
        top = common_index(net.nodes)
        chains = [chain_by_index(n, top) for n in net.nodes]
        for c in chains[1:]:
            self.assertEqual(c, chains[0])
        for n in net.nodes:
            self.assertEqual(n.sync_status(), "synced")


if __name__ == "__main__":
    unittest.main()
