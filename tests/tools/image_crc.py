#!/usr/bin/env python3
"""Checks the tail of a tailed firmware image in binary form.

The stream must be a whole number of kilobytes and end in "TAVRIMEX", five zero
bytes, 0x30 and the CRC-16/CMS of every byte before the CRC, high byte first.
The CRC is computed here bit by bit from its definition (polynomial 0x8005,
initial value 0xFFFF, no reflection, no final XOR), apart from the C++ code.

Usage: image_crc.py IMAGE.bin    exit 0 when the tail is sound, 1 otherwise.
"""
import sys


def crc16_cms(data):
    crc = 0xFFFF
    for byte in data:
        for _ in range(8):
            if ((crc >> 15) & 1) != ((byte >> 7) & 1):
                crc = ((crc << 1) ^ 0x8005) & 0xFFFF
            else:
                crc = (crc << 1) & 0xFFFF
            byte = (byte << 1) & 0xFF
    return crc


def tail_problems(stream):
    problems = []
    if len(stream) == 0 or len(stream) % 1024:
        problems.append("length %d is not a whole number of kilobytes" % len(stream))
        return problems
    tail = stream[-16:]
    if tail[:8] != b"TAVRIMEX":
        problems.append("vendor text is %r" % tail[:8])
    if tail[8:13] != bytes(5) or tail[13] != 0x30:
        problems.append("tail bytes 8..13 are %s" % tail[8:14].hex())
    stored = (tail[14] << 8) | tail[15]
    computed = crc16_cms(stream[:-2])
    if stored != computed:
        problems.append("stored CRC %04x, computed %04x" % (stored, computed))
    return problems


def main():
    # The published check values of CRC-16/CMS guard the definition itself.
    assert crc16_cms(b"123456789") == 0xAEE7
    assert crc16_cms(b"") == 0xFFFF
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        stream = f.read()
    problems = tail_problems(stream)
    for problem in problems:
        print("%s: %s" % (sys.argv[1], problem))
    if not problems:
        print("%s: CRC %02x%02x ok" % (sys.argv[1], stream[-2], stream[-1]))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
