"""--compact-test, --diff-target and --target-test against the known tables and
against an independent computation of the same arithmetic in Python: exact
integers for the targets, and math.exp (the C library's exp) for the
pseudo-random difficulties, so the 5000 RAND lines must match bit for bit."""
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from harness import check_equal, finish  # noqa: E402

BINARY = sys.argv[1]
DIFF1 = 0xFFFF << 208
ALL_ONES = (1 << 256) - 1

COMPACT = [
    (0x207FFFFF, "7fffff0000000000000000000000000000000000000000000000000000000000"),
    (0x1E0FFFFF, "00000fffff000000000000000000000000000000000000000000000000000000"),
    (0x1D0FFFFF, "0000000fffff0000000000000000000000000000000000000000000000000000"),
    (0x037FFFFF, "00000000000000000000000000000000000000000000000000000000007fffff"),
    (0x000FFFFF, "0000000000000000000000000000000000000000000000000000000000000000"),
    (0x00000000, "0000000000000000000000000000000000000000000000000000000000000000"),
    (0x2001FFFF, "01ffff0000000000000000000000000000000000000000000000000000000000"),
    (0x1A0FFFFF, "0000000000000fffff0000000000000000000000000000000000000000000000"),
    (0x00FFFFFF, "0000000000000000000000000000000000000000000000000000000000000000"),
    (0x80FFFFFF, "0000000000000000000000000000000000000000000000000000000000000000"),
    (0x01FFFFFF, "000000000000000000000000000000000000000000000000000000000000007f"),
    (0x0001FFFF, "0000000000000000000000000000000000000000000000000000000000000000"),
    (0x22FFFFFF, "ff00000000000000000000000000000000000000000000000000000000000000"),
    (0x21FFFFFF, "ffff000000000000000000000000000000000000000000000000000000000000"),
    (0x230FFFFF, "0000000000000000000000000000000000000000000000000000000000000000"),
    (0x047FFFFF, "000000000000000000000000000000000000000000000000000000007fffff00"),
]

D1 = "00000000ffff0000000000000000000000000000000000000000000000000000"
ZERO = "0" * 64
# name, difficulty as printed, class, target
DIFF = [
    ("d1", "1", 0, D1),
    ("d0.0001", "0.0001", 0, "0000270fd8f00000000000000000000000000000000000000000000000000000"),
    ("d1e-6", "9.9999999999999995e-07", 0,
     "000f4230bdc00000000000000000000000000000000000000000000000000000"),
    ("d1e6", "1000000", 0, "00000000000010c6e6d9be4cd700000000000000000000000000000000000000"),
    ("dzero", "0", 1, D1),
    ("dneg", "-1", 2, D1),
    ("dnegtiny", "-0.0001", 2, D1),
    ("dposinf", "inf", 3, ZERO),
    ("dneginf", "-inf", 4, D1),
    ("dnan", "nan", 5, D1),
    ("doverflow", "1e-300", 6, "f" * 64),
    ("dunderflow", "1.0000000000000001e+300", 7, ZERO),
]


def run(*args):
    return subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def target_of(difficulty):
    """The target as exact integer arithmetic on the one rounded division."""
    if not difficulty > 0:
        return DIFF1
    q = float(DIFF1) / difficulty
    if q <= 0:
        return 0
    if q >= 2.0 ** 256:
        return ALL_ONES
    return int(q)  # the integer part of the double, exactly


def random_lines():
    state = 0xA1CE5EED
    lines, states = [], []
    for _ in range(5000):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        states.append(state)
        u = (state >> 8) * 2.0 ** -24
        d = math.exp(u * 35.996220335882526 - 13.815510557964274)
        lines.append("RAND %.17g %064x" % (d, target_of(d)))
    check_equal("first three generator states", states[:3], [0x5E18D122, 0x029597B3, 0x755C5170])
    return lines


def expected_target_test():
    lines = ["DIFF %s %s %d %s" % row for row in DIFF]
    lines += random_lines()
    lines += ["COMPACT 0x%08x %s" % row for row in COMPACT]
    lines += ["BOUNDARY below 1", "BOUNDARY equal 1", "BOUNDARY above 0", "target-test OK"]
    return lines


def check_target_test():
    r = run("--target-test")
    check_equal("--target-test status", r.returncode, 0)
    check_equal("--target-test stderr", r.stderr, "")
    got = r.stdout.split("\n")
    check_equal("--target-test ends with a line feed", got[-1], "")
    got = got[:-1]
    expected = expected_target_test()
    check_equal("--target-test line count", len(got), len(expected))
    for i, (g, e) in enumerate(zip(got, expected)):
        check_equal(f"--target-test line {i + 1}", g, e)
    # The independent arithmetic must agree with the known table too.
    for name, printed, _, hex_target in DIFF:
        check_equal(f"reference target of {name}", "%064x" % target_of(float(printed)), hex_target)


def check_compact_test():
    r = run("--compact-test")
    check_equal("--compact-test status", r.returncode, 0)
    check_equal("--compact-test stderr", r.stderr, "")
    check_equal("--compact-test output", r.stdout, "".join("0x%08x %s\n" % row for row in COMPACT))


def check_diff_target():
    cases = [(printed, hex_target) for _, printed, _, hex_target in DIFF]
    cases += [("2", "%064x" % (0xFFFF << 207)), ("not a number", D1), ("", D1),
              ("1e6 and more", DIFF[3][3]), ("INF", ZERO), ("-nan", D1)]
    # Difficulties across the whole range, written so that strtod reads the same double.
    for d in (3.0, 1e-320, 2.3e-10, 2.4e-10, 123456.789, 4294967296.0, 7.5e-7, 1e75, 1e80):
        cases.append((repr(d), "%064x" % target_of(d)))
    for text, hex_target in cases:
        r = run("--diff-target", text)
        check_equal(f"--diff-target {text!r}", (r.returncode, r.stdout, r.stderr),
              (0, hex_target + "\n", ""))


check_compact_test()
check_target_test()
check_diff_target()
sys.exit(finish("target diagnostics"))
