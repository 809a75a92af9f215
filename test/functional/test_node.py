"""The running node: slots and RPC of a single node, agreement and catch-up of
three, restart after the whole network paused, and the orderly stop."""

import shutil
import signal
import subprocess
import time

from fixture import NetworkTestCase
from qmnet import free_port_block, wait_until

TX_DATA = "0x" + "ab" * 64


def ports(count):
    """Separate blocks for the peer ports and the HTTP ports."""
    return {"base_port": free_port_block(count, start=20000, end=40000),
            "http_port": free_port_block(count, start=40000, end=60000)}


def block_with_tx(node, tx_hash):
    """The block (JSON) holding the transaction, or None."""
    for h in range(2, node.height() + 1):
        for block in node.rpc("qor_getBlocksByHeight", [h]) or []:
            if any(t["hash"] == tx_hash for t in block.get("transactions") or []):
                return block
    return None


def hashes_by_index(node, upto):
    return {i: sorted(b["header"]["hash"] for b in node.blocks_by_index(i)) for i in range(1, upto + 1)}


class OneNode(NetworkTestCase):
    def start_one(self, name):
        # A node that comes up after slot 2 has begun waits as unsynced: leave
        # slow (sanitizer) builds time to start.
        net = self.network(1, name=name, block_time=1, genesis_delay=4, **ports(1)).create().start()
        net.wait_rpc(timeout=30)
        return net, net.nodes[0]

    def test_blocks_in_every_slot_every_rpc_method_and_clean_stop(self):
        net, node = self.start_one("single")
        wait_until(lambda: node.height() >= 5, 30, what="height 5")
        self.assertEqual(node.sync_status(), "synced")
        height = node.height()
        for h in range(2, height + 1):
            blocks = node.rpc("qor_getBlocksByHeight", [h])
            self.assertEqual(len(blocks or []), 1, "slot %d" % h)
            self.assertEqual(blocks[0]["header"]["index"], h)

        self.assertEqual(node.rpc("qor_version")["RPC"], "Supported")
        listening = node.rpc("net_listening")
        self.assertEqual((listening["TCP"], listening["UDP"], listening["HTTP Port"]),
                         (node.tcp_port, node.udp_port, node.http_port))
        self.assertEqual(listening["HTTP Addr"], "127.0.0.1")

        tx = node.rpc("qor_sendTransaction", {"data": TX_DATA})
        block = wait_until(lambda: block_with_tx(node, tx), 15, what="the transaction in a block")
        bhash = block["header"]["hash"]
        self.assertEqual(node.rpc("qor_getBlockByHash", [bhash])["header"], block["header"])
        self.assertIn(bhash, [b["header"]["hash"]
                              for b in node.rpc("qor_getBlocksByIndex", [block["header"]["index"]])])
        self.assertEqual(node.rpc("qor_getBlockTransactionCountByHash", [bhash]), "0x1")
        self.assertEqual(node.rpc("qor_getBlockPunishCountByHash", [bhash]), "0x0")
        votes = int(node.rpc("qor_getBlockVoteCountByHash", [bhash]), 16)
        got = node.rpc("qor_getTransactionByBlockHashAndIndex", [bhash, 0])
        self.assertEqual((got["hash"], got["data"]), (tx, TX_DATA[2:]))
        vote = node.rpc("qor_getVoteByBlockHashAndIndex", [bhash, 0])
        self.assertEqual(vote is not None, votes > 0)
        self.assertIsNone(node.rpc("qor_getPunishByBlockHashAndIndex", [bhash, 0]))

        started = time.monotonic()
        self.assertEqual(node.stop(signal.SIGTERM, timeout=5), 0)
        self.assertLess(time.monotonic() - started, 5)
        log = node.log()
        self.assertIn("Client is shutting down.", log)
        self.assertIn("Closing blockchain DB", log)

    def test_restart_after_the_network_paused(self):
        net, node = self.start_one("paused")
        wait_until(lambda: node.height() >= 3, 30, what="height 3")
        self.assertEqual(node.stop(signal.SIGINT, timeout=5), 0)
        stopped_at = time.time()
        # Nobody produces while the only node is down.
        wait_until(lambda: time.time() > stopped_at + 4 * net.block_time, 10, what="a few slots")
        node.start()
        net.wait_rpc(timeout=30)
        before = node.latest_index()
        wait_until(lambda: node.latest_index() >= before + 2, 90, what="blocks after the restart")
        self.assertEqual(node.sync_status(), "synced")
        self.assertIn("treating the local chain as current", node.log())


class ThreeNodes(NetworkTestCase):
    def test_agreement_transaction_and_catch_up_after_kill(self):
        # The genesis time leaves the dialers a few passes to connect every
        # pair first: a block proposed before its proposer has peers reaches
        # nobody, and the next proposer forks beside it.
        net = self.network(3, name="three", block_time=1, genesis_delay=8, **ports(3)).create().start()
        net.wait_rpc(timeout=30)
        a, b, c = net.nodes

        def all_synced():
            return all(n.sync_status() == "synced" for n in net.nodes)

        wait_until(lambda: min(n.height() for n in net.nodes) >= 6 and all_synced(), 60,
                   what="three synced nodes at height 6")

        tx = a.rpc("qor_sendTransaction", {"data": TX_DATA})
        holders = wait_until(lambda: [block_with_tx(n, tx) for n in net.nodes]
                             if all(block_with_tx(n, tx) for n in net.nodes) else None,
                             30, what="the transaction on all three nodes")
        self.assertEqual(len({blk["header"]["hash"] for blk in holders}), 1)

        def agree():
            upto = min(n.latest_index() for n in net.nodes) - 1
            views = [hashes_by_index(n, upto) for n in net.nodes]
            return upto >= 5 and views[0] == views[1] == views[2]

        wait_until(agree, 30, what="block-for-block agreement")

        c.kill()
        resume_from = a.height()
        wait_until(lambda: a.height() >= resume_from + 3, 30, what="progress without node2")
        c.start()
        net.wait_rpc([2], timeout=30)
        wait_until(lambda: c.height() >= a.height() - 1 and c.sync_status() == "synced", 90,
                   what="node2 caught up and synced")
        wait_until(agree, 30, what="agreement after the restart")
        self.assertTrue(all_synced())


class StartupFailures(NetworkTestCase):
    """Each refusal: one ERROR line and a non-zero exit; the running node it
    collided with goes on undisturbed."""

    def run_with(self, node, **overrides):
        args = node.args()
        for opt, value in overrides.items():
            args[args.index("--" + opt) + 1] = str(value)
        with open(node.log_path, "ab") as log:
            log.write(b"\n==== start ====\n")
        before = len(node.log())
        with open(node.log_path, "ab") as log:
            rc = subprocess.run(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                timeout=30).returncode
        return rc, node.log()[before:]

    def test_refusals(self):
        net = self.network(1, name="running", block_time=1, genesis_delay=4, **ports(1)).create().start()
        running = net.nodes[0]
        net.wait_rpc(timeout=30)
        other = self.network(1, name="refused", block_time=1, genesis_delay=2, **ports(1))
        node = other.nodes[0]
        node.gen_vote()

        cases = [
            ("no genesis file", {}, "does not exist"),
            ("unknown database", {"db": "rocksdb"}, "invalid database name supplied: rocksdb"),
            ("TCP port in use", {"tcpPort": running.tcp_port}, "TCP port"),
            ("UDP port in use", {"udpPort": running.udp_port}, "UDP port"),
            ("HTTP port in use", {"httpPort": running.http_port}, "RPC server cannot listen"),
            ("database held by another process", {"dataDir": running.dir}, "database"),
        ]
        for name, overrides, text in cases:
            with self.subTest(name):
                rc, out = self.run_with(node, **overrides)
                self.assertNotEqual(rc, 0, out)
                self.assertIn(text, out)
                errors = [line for line in out.splitlines() if line[:1] in ("E", "F")]
                self.assertEqual(len(errors), 1, out)
            if name == "no genesis file":
                shutil.copy(net.genesis_path(running), other.genesis_path(node))
        self.assertTrue(running.running())
        wait_until(lambda: running.sync_status() == "synced", 10, what="the running node synced")
