"""The protobuf messages of contents, generated at run time with `protoc --python_out`.

Item messages come from the project's own .proto file (the wire contract), the vault, folder and
file-metadata messages from the double's `protos/contents.proto`. The generated modules go into
the cache directory (or a temporary one), keyed by the hash of the .proto texts, so that protoc
runs once per change.
"""
import hashlib
import importlib
import os
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_DIR = os.path.dirname(HERE)
REPO_DIR = os.path.dirname(os.path.dirname(SERVICE_DIR))
ITEM_PROTO_DIR = os.path.join(REPO_DIR, "ostrel-kivo-types", "src", "protos", "item")
CONTENTS_PROTO_DIR = os.path.join(SERVICE_DIR, "protos")
SOURCES = [(ITEM_PROTO_DIR, "item_v1.proto"), (CONTENTS_PROTO_DIR, "contents.proto")]

_lock = threading.Lock()
_modules = None


def digest():
    h = hashlib.sha256()
    for d, name in SOURCES:
        with open(os.path.join(d, name), "rb") as f:
            h.update(name.encode() + b"\0" + f.read() + b"\0")
    return h.hexdigest()[:24]


def generate(out_dir):
    """Runs protoc for every source into out_dir (made atomically: a temp dir, then a rename)."""
    if os.path.exists(os.path.join(out_dir, "contents_pb2.py")):
        return out_dir
    parent = os.path.dirname(out_dir)
    os.makedirs(parent, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix=".proto-", dir=parent)
    for d, name in SOURCES:
        subprocess.run(["protoc", f"--proto_path={d}", f"--python_out={tmp}", name],
                       check=True, capture_output=True)
    try:
        os.rename(tmp, out_dir)
    except OSError:
        # another process was quicker; its output is the same
        subprocess.run(["rm", "-rf", tmp], check=False)
    return out_dir


def load(cache_dir=None):
    """The generated modules as (item_pb2, contents_pb2)."""
    global _modules
    with _lock:
        if _modules is None:
            base = cache_dir or os.environ.get("KIVO_DOUBLE_CACHE") or tempfile.gettempdir()
            out = generate(os.path.join(base, f"protos-{digest()}"))
            if out not in sys.path:
                sys.path.insert(0, out)
            _modules = (importlib.import_module("item_v1_pb2"), importlib.import_module("contents_pb2"))
        return _modules
