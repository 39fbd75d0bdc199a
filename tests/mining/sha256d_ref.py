"""Independent SHA-256d reference for the engine tests, on hashlib alone.

Reads lines on standard input and answers each with one line:
  raw <160 hex digits>        -> <sha256d of the 80 bytes>
  job <version> <prevhash> <coinb1> <en1> <en2> <coinb2> <ntime> <nbits>
      <nonce> <branches>      -> <80-byte header in hex> <its sha256d>
Job fields are hex text as a pool sends them; "-" is an empty field and
branches are comma-separated. version, nbits and nonce are 8 hex digits read
most significant first.
"""
import hashlib
import sys


def dsha(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def field(text):
    return b"" if text == "-" else bytes.fromhex(text)


def header_of(version, prevhash, coinb1, en1, en2, coinb2, ntime, nbits, nonce, branches):
    root = dsha(field(coinb1) + field(en1) + field(en2) + field(coinb2))
    if branches != "-":
        for branch in branches.split(","):
            root = dsha(root + bytes.fromhex(branch))
    prev = bytes.fromhex(prevhash)
    prev_swapped = b"".join(prev[i:i + 4][::-1] for i in range(0, 32, 4))
    return (int(version, 16).to_bytes(4, "little") + prev_swapped + root +
            bytes.fromhex(ntime)[::-1] + int(nbits, 16).to_bytes(4, "little") +
            int(nonce, 16).to_bytes(4, "little"))


def main():
    for line in sys.stdin:
        words = line.split()
        if words[0] == "raw":
            print(dsha(bytes.fromhex(words[1])).hex())
        else:
            header = header_of(*words[1:])
            print(header.hex(), dsha(header).hex())


main()
