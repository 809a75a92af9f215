"""Base class of the functional tests: a fresh directory per test, the built
binary, and a Network that is always closed."""

import os
import unittest

from qmnet import Network


class NetworkTestCase(unittest.TestCase):
    def setUp(self):
        self.binary = os.environ.get("QM_BINARY") or os.path.join(
            os.path.dirname(__file__), "..", "..", "build", "bin", "quillmere")
        base = os.environ.get("QM_FUNC_TMP", "/tmp")
        self.dir = os.path.join(base, self.id().split(".", 1)[-1].replace(".", "-"))
        self.networks = []

    def tearDown(self):
        for net in self.networks:
            net.close()
        if any(err for _, err in self._outcome_errors()):
            for net in self.networks:
                for n in net.nodes:
                    print("\n---- tail of node%d's log (%s) ----" % (n.index, n.log_path))
                    print("\n".join(n.log().splitlines()[-40:]))

    def _outcome_errors(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is None:
            return []
        return [(t, e) for t, e in result.errors + result.failures if t is self]

    def network(self, count, name="net", **kw):
        net = Network(self.binary, os.path.join(self.dir, name), count=count, **kw)
        self.networks.append(net)
        return net
