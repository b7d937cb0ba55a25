# SPDX-License-Identifier: MIT
# Documents for the module's tests, built as the C tests' builder builds
# them: blocks of 256 bytes, big-endian fields, segments and story headers.
import struct

BLOCK = 256


def be32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def header(version, text_blocks, char_runs, para_runs):
    """A story header: the text length, then the three lists with their sizes."""
    entry = 6 if version == 3 else 8
    text_length = sum(count for _, count in text_blocks)
    out = [be32(text_length), be32(len(text_blocks) * entry)]
    for block, count in text_blocks:
        out.append(be32(block) + (struct.pack(">H", count) if version == 3 else be32(count)))
    for runs in (char_runs, para_runs):
        out.append(be32(len(runs) * entry))
        for ident, count in runs:
            out.append((struct.pack(">H", ident) if version == 3 else be32(ident)) + be32(count))
    return b"".join(out)


def stories_doc(version, texts):
    """A document of one story per text (Mac OS Roman bytes): after the two
    header blocks and the main chain (block 2 alone), each story's header
    in a one-block segment that ends its chain, then its text in blocks of
    up to 256 bytes. Documents of texts of the same lengths have the same
    layout, so that one can be written over another in place."""
    doc = bytearray(3 * BLOCK)
    for text in texts:
        header_block = len(doc) // BLOCK
        pieces = [text[at:at + BLOCK] for at in range(0, len(text), BLOCK)]
        doc += bytes(BLOCK * (1 + len(pieces)))
        entries = [(header_block + 2 + i, len(piece)) for i, piece in enumerate(pieces)]
        stream = header(version, entries, [(7, len(text))], [(2, len(text))])
        assert len(stream) <= 252, "a text of at most 30 blocks"
        doc[header_block * BLOCK:header_block * BLOCK + len(stream)] = stream
        for i, piece in enumerate(pieces):
            at = (header_block + 1 + i) * BLOCK
            doc[at:at + len(piece)] = piece
    return bytes(doc)


def write_stream(doc, single, multi_first, multi_length, stream):
    """The stream over a one-block segment at single, then a multi-block
    segment of multi_length blocks at multi_first, which ends the chain."""
    first = stream[:252]
    doc[single * BLOCK:single * BLOCK + len(first)] = first
    doc[single * BLOCK + 252:single * BLOCK + 256] = be32(-(multi_first + 1))
    start = multi_first * BLOCK
    room = multi_length * BLOCK - 6
    rest = stream[252:252 + room]
    doc[start:start + 2] = struct.pack(">H", multi_length)
    doc[start + 2:start + 2 + len(rest)] = rest
    end = start + multi_length * BLOCK
    doc[end - 4:end] = be32(0)


def repeated(version=4, blocks=16384, stories=8):
    """The amplifying document of bench/make_repeated.cpp at any size: 64
    text blocks of Mac OS Roman prose that every story's header names over
    and over, so that a page is some 31 times the document (version 4)."""
    doc = bytearray(blocks * BLOCK)
    words = [b"the", b"harbour", b"caf\x8e", b"and", b"boats", b"at", b"tide", b"of", b"morning",
             b"quay", b"Zo\x91", b"salt", b"water", b"wind", b"nets", b"a", b"light", b"\xd2old\xd3"]
    first_text, text_blocks = 3, 64
    text = bytearray()
    x = 7
    while len(text) < text_blocks * BLOCK:
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        text += words[(x >> 16) % 18]
        text += b"\r" if (x >> 8) % 23 == 0 else b" "
    doc[first_text * BLOCK:(first_text + text_blocks) * BLOCK] = text[:text_blocks * BLOCK]
    entry = 6 if version == 3 else 8
    per_story = (blocks - first_text - text_blocks) // stories
    for s in range(stories):
        candidate = first_text + text_blocks + s * per_story
        data = 252 + (per_story - 1) * BLOCK - 6
        # A character run per 16 entries and a paragraph run per 64.
        entries = (data - 16) * 64 // (entry * (64 + 4 + 1)) - 1
        length = entries * 256
        text_list = [(first_text + 1 + (i * 7 + s) % text_blocks, 256) for i in range(entries)]
        char_runs = [((at // 4096) % 12, min(4096, length - at)) for at in range(0, length, 4096)]
        para_runs = [((at // 16384) % 5, min(16384, length - at)) for at in range(0, length, 16384)]
        stream = header(version, text_list, char_runs, para_runs)
        assert len(stream) <= data
        write_stream(doc, candidate, candidate + 1, per_story - 1, stream)
    return bytes(doc)
