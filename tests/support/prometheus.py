"""A real Prometheus server for the metrics tests: it runs on a free
loopback port with the configuration a test gives, keeps its data in the
test's folder, answers instant queries through its HTTP API and is stopped
by PID (harness.Watched)."""

import json
import os
import socket
import urllib.parse
import urllib.request

from harness import TIMEOUT, Watched


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus(Watched):
    def __init__(self, folder, config):
        path = os.path.join(folder, "prometheus.yml")
        with open(path, "w") as f:
            f.write(config)
        self.port = free_port()
        super().__init__(["prometheus", "--config.file=" + path,
                          "--storage.tsdb.path=" + os.path.join(folder, "data"),
                          "--web.listen-address=127.0.0.1:%d" % self.port])
        self.ready = self.wait("Server is ready to receive web requests")

    def series(self, expr):
        """[(labels, value)] of an instant query; [] when it fails."""
        url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (self.port, urllib.parse.quote(expr))
        try:
            with urllib.request.urlopen(url, timeout=TIMEOUT) as r:
                result = json.loads(r.read())["data"]["result"]
        except (OSError, ValueError, KeyError):
            return []
        return [(s["metric"], float(s["value"][1])) for s in result]

    def query(self, expr):
        """The value of an instant query's first series, None without one."""
        found = self.series(expr)
        return found[0][1] if found else None
