#!/usr/bin/env python3
"""The payload coding of the remote administration protocol, written a second
time and as plainly as possible, so that the C++ coder is checked against an
independent reading of the format rather than against itself.

LZW: 16-bit little-endian codes; the dictionary holds the 256 single bytes and
then one new entry per code after the first while the next free code is below
1023; the current match grows only while it is shorter than 62 bytes; entries
are looked up by content and the lowest code wins. Base64: RFC 4648 alphabet,
"=" padding; decoding follows the BSD resolver's b64_pton.

Command line (used by the cross-check test):
  kscodec.py encode DIR      for every DIR/*.bin write *.py.lzw and *.py.b64
                             (the payload: base64 of the LZW codes)
  kscodec.py decode DIR      for every DIR/*.payload write *.py.dec
  kscodec.py b64check FILE   one hex text per line -> "-1" or the hex bytes
  kscodec.py lzwcheck FILE   "LIMIT HEX" per line -> "-1" or the hex bytes
"""
import os
import sys

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
SPACES = " \t\n\v\f\r"
CODE_LIMIT = 1023
MAX_ENTRY = 63
MAX_MATCH = 62
TEXT_LIMIT = 32768


class Invalid(Exception):
    pass


def lzw_compress(data):
    if not data:
        return b""
    lowest = {bytes([i]): i for i in range(256)}  # content -> lowest code
    next_code = 256
    codes = []
    w = data[:1]
    for c in data[1:]:
        wc = w + bytes([c])
        if wc in lowest and len(w) < MAX_MATCH:
            w = wc
            continue
        codes.append(lowest[w])
        if next_code < CODE_LIMIT:
            lowest.setdefault(wc, next_code)  # a second copy keeps the lower code
            next_code += 1
        w = bytes([c])
    codes.append(lowest[w])
    return b"".join(bytes([code & 0xFF, code >> 8]) for code in codes)


def lzw_decompress(stream, limit=None):
    if len(stream) < 2:
        raise Invalid("no code")
    codes = [stream[i] | stream[i + 1] << 8 for i in range(0, len(stream) - 1, 2)]
    entries = [bytes([i]) for i in range(256)]
    prev = codes[0]
    if prev > 255:
        raise Invalid("first code")
    out = bytearray(entries[prev])
    for code in codes[1:]:
        if code < len(entries):
            entry = entries[code]
            if len(entries) < CODE_LIMIT:
                new = entries[prev] + entry[:1]
                if len(new) > MAX_ENTRY:
                    raise Invalid("long entry")
                entries.append(new)
        elif code == len(entries) and len(entries) < CODE_LIMIT:
            entry = entries[prev] + entries[prev][:1]
            if len(entry) > MAX_ENTRY:
                raise Invalid("long entry")
            entries.append(entry)
        else:
            raise Invalid("undefined code %d" % code)
        out += entry
        if limit is not None and len(out) > limit:
            raise Invalid("too long")
        prev = code
    return bytes(out)


def b64encode(data):
    out = []
    for i in range(0, len(data), 3):
        group = data[i:i + 3]
        n = int.from_bytes(group + b"\0" * (3 - len(group)), "big")
        chars = [ALPHABET[(n >> s) & 63] for s in (18, 12, 6, 0)]
        if len(group) < 3:
            chars[len(group) + 1:] = "=" * (3 - len(group))
        out.append("".join(chars))
    text = "".join(out)
    if len(text) + 1 > TEXT_LIMIT:
        raise Invalid("text too long")
    return text


def b64decode(text, limit=TEXT_LIMIT):
    """b64_pton: returns the bytes or raises Invalid."""
    chars = [c for c in text if c not in SPACES]
    values = []
    pad_at = None
    for i, c in enumerate(chars):
        if c == "=":
            pad_at = i
            break
        if c not in ALPHABET:
            raise Invalid("character")
        values.append(ALPHABET.index(c))
    rest = len(values) % 4
    if pad_at is None:
        if rest:
            raise Invalid("unterminated group")
    else:
        tail = chars[pad_at:]
        if rest == 2:
            if tail != ["=", "="]:
                raise Invalid("padding")
            if values[-1] & 0x0F:
                raise Invalid("bits beyond the data")
        elif rest == 3:
            if tail != ["="]:
                raise Invalid("padding")
            if values[-1] & 0x03:
                raise Invalid("bits beyond the data")
        else:
            raise Invalid("padding")
    out = bytearray()
    full = len(values) - rest
    for i in range(0, full, 4):
        n = values[i] << 18 | values[i + 1] << 12 | values[i + 2] << 6 | values[i + 3]
        out += n.to_bytes(3, "big")
    if rest == 2:
        out.append((values[full] << 2 | values[full + 1] >> 4) & 0xFF)
    elif rest == 3:
        n = values[full] << 12 | values[full + 1] << 6 | values[full + 2]
        out += (n >> 2).to_bytes(2, "big")
    # b64_pton stores the start of the byte after a partial group, so that byte
    # must fit as well.
    needed = len(out) + (1 if rest else 0)
    if needed > limit:
        raise Invalid("too long")
    return bytes(out)


def encode_payload(data):
    return b64encode(lzw_compress(data))


def decode_payload(text, limit=None):
    return lzw_decompress(b64decode(text), limit)


def _main(argv):
    command, target = argv[1], argv[2]
    if command == "encode":
        for name in sorted(os.listdir(target)):
            if name.endswith(".bin"):
                base = os.path.join(target, name[:-4])
                data = open(os.path.join(target, name), "rb").read()
                codes = lzw_compress(data)
                open(base + ".py.lzw", "wb").write(codes)
                open(base + ".py.b64", "w").write(b64encode(codes))
    elif command == "decode":
        for name in sorted(os.listdir(target)):
            if name.endswith(".payload"):
                base = os.path.join(target, name[:-8])
                text = open(os.path.join(target, name)).read()
                open(base + ".py.dec", "wb").write(decode_payload(text))
    elif command in ("b64check", "lzwcheck"):
        results = []
        for line in open(target):
            line = line.rstrip("\n")
            try:
                if command == "b64check":
                    results.append(b64decode(bytes.fromhex(line).decode("latin-1")).hex())
                else:
                    limit, stream = line.split(" ")
                    results.append(lzw_decompress(bytes.fromhex(stream), int(limit)).hex())
            except Invalid:
                results.append("-1")
        sys.stdout.write("\n".join(results) + "\n")
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    _main(sys.argv)
