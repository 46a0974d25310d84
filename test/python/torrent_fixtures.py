"""Small v1, v2 and hybrid .torrent files made in the test, with their info-hashes from hashlib."""
import hashlib
import os

PIECE = 16384


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
    return b"d" + b"".join(bencode(k) + bencode(v) for k, v in items) + b"e"


def content(size, seed=0):
    return bytes((i * 7 + seed) & 0xFF for i in range(size))


def v1_pieces(data):
    return b"".join(hashlib.sha1(data[i:i + PIECE]).digest() for i in range(0, len(data), PIECE))


class torrent:
    """One .torrent: its root dict, its bytes, and the hashes of its info dict."""

    def __init__(self, root):
        self.root = root
        self.data = bencode(root)
        info = bencode(root["info"])
        self.info_section = info
        self.v1 = hashlib.sha1(info).digest() if "pieces" in root["info"] else bytes(20)
        self.v2 = hashlib.sha256(info).digest() if "file tree" in root["info"] else bytes(32)

    def write(self, folder, name="t.torrent"):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(self.data)
        return path


def v1_multi(sizes=(20000, 12000, 8768), name="multi", **extra):
    """Files one after another under one directory; three pieces with the default sizes."""
    data = b"".join(content(s, i) for i, s in enumerate(sizes))
    files = [{"length": s, "path": ["dir", "f%d.bin" % i]} for i, s in enumerate(sizes)]
    info = {"name": name, "piece length": PIECE, "pieces": v1_pieces(data), "files": files}
    return torrent(dict({"info": info}, **extra))


def v1_single(size=1000, name="one.bin", **extra):
    info = {"name": name, "piece length": PIECE, "pieces": v1_pieces(content(size)), "length": size}
    return torrent(dict({"info": info}, **extra))


def _v2_leaf(size):
    # A file of one block: the root of its tree is the block's hash.
    return {"": {"length": size, "pieces root": hashlib.sha256(content(size)).digest()}}


def v2_single(size=1000, name="two.bin"):
    info = {"name": name, "piece length": PIECE, "meta version": 2, "file tree": {name: _v2_leaf(size)}}
    return torrent({"info": info})


def hybrid_single(size=1000, name="hybrid.bin"):
    info = {"name": name, "piece length": PIECE, "meta version": 2, "file tree": {name: _v2_leaf(size)},
            "pieces": v1_pieces(content(size)), "length": size}
    return torrent({"info": info})
