#!/usr/bin/env python3
# index_seeds.py: writes the seeds of fuzz_index_reader (its corpus
# directory, given as the argument): small indexes in the format of
# lib/standin/index.h, well-formed, retired, of a dead daemon, truncated,
# full, with the change window open, and the names each is read with.
import struct
import sys

M = (1 << 64) - 1
HEADER = 192
ENTRY = 32
OWNER = 64          # the owner room's offset, and the owner word's
NONE, NODE, ATTRIBUTE = 0, 1, 2


def index_hash(name):
    """zemdb_index_hash: eight bytes at a time, host (little-endian) order."""
    h = 0x9E3779B97F4A7C15 ^ len(name)
    i = 0
    while i + 8 <= len(name):
        w = int.from_bytes(name[i:i + 8], "little")
        h = ((h ^ w) * 0xFF51AFD7ED558CCD) & M
        h ^= h >> 32
        i += 8
    w = int.from_bytes(name[i:], "little")
    h = ((h ^ w) * 0xC4CEB9FE1A85EC53) & M
    h ^= h >> 29
    return (h ^ (h >> 32)) & 0xFFFFFFFF


def index(entries, slots=16, generation=1, owner=4242, changing=0):
    """The bytes of an index of entries (name, kind, type, value)."""
    table = [None] * slots
    heap = bytearray()
    for name, kind, type_, value in entries:
        h = index_hash(name)
        s = (h * slots) >> 32
        while table[s] is not None:
            s = (s + 1) % slots
        name_offset = len(heap)
        heap += name
        value_offset = len(heap)
        heap += value
        table[s] = struct.pack("<IIBBHIIIII", 0, h, kind, type_, len(name),
                               name_offset, value_offset, len(value),
                               len(value), 0)
    heap += b"\0" * 16
    slots_offset = HEADER
    heap_offset = slots_offset + slots * ENTRY
    size = heap_offset + len(heap)
    head = struct.pack("<IIQQQQQQII", 0x5A494458, 2, generation, changing,
                       size, slots_offset, heap_offset, len(heap), slots,
                       OWNER)
    head += struct.pack("<I", owner) + b"\0" * 60
    head += b"\0" * (HEADER - len(head))
    body = b"".join(e if e is not None else b"\0" * ENTRY for e in table)
    return head + body + bytes(heap)


def seed(bufsize, names, data):
    out = struct.pack(">H", bufsize)
    for n in names:
        out += n + b"\0"
    return out + b"\0" + data


BASE = [
    (b"hw.re.zemdb_present", ATTRIBUTE, 0, b"\1\0\0\0"),
    (b"hw.product.zem.zemdb_rootnode", ATTRIBUTE, 0,
     b"hw.product.zem.config\0"),
    (b"hw.product.zem.config", NODE, 0, b""),
    (b"hw.product.zem.config.a", ATTRIBUTE, 7, b"a value of some length"),
    (b"hw.product.zem.config.e", ATTRIBUTE, 3, b""),
    (b"hw.product.zem.config.gone", NONE, 0, b""),
]
READ = [b"hw.re.zemdb_present", b"hw.product.zem.config.a",
        b"hw.product.zem.config", b"no.such", b"hw.re.",
        b"hw.product.zem.config.gone"]
BAD = [b"hw..re", b".hw", b"hw/re", b"hw.re..", b"a" * 300]

SEEDS = {
    "plain": seed(256, READ, index(BASE)),
    "small_buffer": seed(4, [b"hw.product.zem.config.a",
                             b"hw.product.zem.config.e"], index(BASE)),
    "retired": seed(16, READ[:1], index(BASE, generation=0)),
    "owner_dead": seed(16, READ[:2], index(BASE, owner=0x40000000)),
    "truncated": seed(16, READ[:1], index(BASE)[:200]),
    "full_table": seed(16, [b"hw.none"],
                       index([(b"n%d" % i, NODE, 0, b"") for i in range(4)],
                             slots=4)),
    "bad_names": seed(16, BAD, index(BASE)),
    "change_window_open_bad_name": seed(16, BAD + [b"\x10hw.none"],
                                        index(BASE, changing=3)),
    "three_slots": seed(64, READ, index(BASE, slots=7)),
}

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: index_seeds.py CORPUS_DIRECTORY")
    for name, data in SEEDS.items():
        with open(sys.argv[1] + "/" + name, "wb") as f:
            f.write(data)
