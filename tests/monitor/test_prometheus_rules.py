#!/usr/bin/env python3
"""The shipped Prometheus rules: contrib/prometheus/korvalune.rules.yml
passes `promtool check rules`, and `promtool test rules` on
korvalune_rules_test.yml (series in, recorded series and alerts out) passes
with a test for every alert and every recorded series the file defines.

Run as: test_prometheus_rules.py <korvalune-binary> <source-dir>"""

import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from harness import TIMEOUT, check, finish  # noqa: E402


def promtool(*args):
    r = subprocess.run(["promtool"] + list(args), capture_output=True, text=True,
                       timeout=TIMEOUT)
    return check(r.returncode == 0, "promtool %s: status %d\n%s%s" % (
        " ".join(args), r.returncode, r.stdout, r.stderr))


def main():
    source = sys.argv[2]
    if not check(shutil.which("promtool"), "promtool is not installed (tools/deps installs it)"):
        return finish("prometheus rules")
    rules = os.path.join(source, "contrib", "prometheus", "korvalune.rules.yml")
    tests = os.path.join(HERE, "korvalune_rules_test.yml")
    promtool("check", "rules", rules)
    promtool("test", "rules", tests)
    with open(rules) as f:
        rules_text = f.read()
    with open(tests) as f:
        tests_text = f.read()
    alerts = re.findall(r"^\s*- alert: (\S+)", rules_text, re.M)
    records = re.findall(r"^\s*- record: (\S+)", rules_text, re.M)
    check(len(alerts) == 5 and len(records) == 3,
          "expected 5 alerts and 3 recording rules: %r %r" % (alerts, records))
    tested_alerts = set(re.findall(r"^\s*alertname: (\S+)", tests_text, re.M))
    tested_exprs = set(re.findall(r"^\s*- expr: (\S+)", tests_text, re.M))
    for name in alerts:
        check(name in tested_alerts, "alert %s has no promtool test" % name)
    for name in records:
        check(name in tested_exprs, "recorded series %s has no promtool test" % name)
    return finish("prometheus rules")


if __name__ == "__main__":
    sys.exit(main())
