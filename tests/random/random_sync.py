#!/usr/bin/env python3
"""Seeded randomised runs of the sync engine.

One run: the test sync service (a subprocess), two engine drivers on one
account (each a process with its own XDG folders and sync folder, so that it
can be killed), and a sequence of operations drawn from the seed: files and
folders created, edited, appended to, truncated, renamed (also case-only),
moved and deleted at random depths on either side and on the server "from
another device", names in NFD, edits while a transfer runs, one file edited
on both sides, a folder deleted on one side while a file is added under it
on the other, faults injected through the service (500, 503, dropped
connections, stalls, 404 on a feed page) and one driver killed with SIGKILL
and started again.

Then the faults go, the system is let quiesce, and the run checks:
  1. convergence: both sync folders and the server hold the same paths and
     contents (conflicting copies aside);
  2. no lost update: the last content each side wrote to a path still exists
     somewhere (a sync folder, the server, any server version);
  3. nothing outside the sync folders was touched, no temporaries are left
     in them;
  4. idempotence: a further quiet interval causes no transfer and no
     snapshot write.

The operations are a function of the seed (they are drawn before the run
from a model of the tree, and an operation whose source is not there when it
runs is skipped); the interleaving with the engines is not, which is why many
seeds are run. A failing run prints its seed and the command that repeats it.

  random_sync.py --service BIN --driver BIN --seed N [--ops N] [--mode twoway|local]
"""

import argparse
import hashlib
import json
import os
import random
import re
import shlex
import shutil
import signal
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata
import urllib.error
import urllib.parse
import urllib.request

CONFLICT_RE = re.compile(r"^(.*) (\S+)'s conflicting copy (\d+)(\.[^/]*)?$")
USERS = {"A": "ann", "B": "bob"}
# The retry queue's own lines (its category is logged at VERBOSE in these
# runs): a job put in, handed back to the file queue, or cancelled there.
RETRY_QUEUED = re.compile(r"Scheduling retry for (.*)\.$")
RETRY_LEFT = re.compile(r"Retrying transfer of (.*)\.$|Retry of (.*) cancelled\.$")
RETRY_CATEGORY = "tarvik:retry_queue"

# Seconds without a byte after which the engines give up on a transfer.
HTTP_TIMEOUT = 8


# Request kinds that mean work was done: a transfer or a change.
def is_transfer(req):
    method = req.get("method", "")
    target = req.get("target", "")
    if method != "GET":
        return not target.startswith("/data/api/sfs")
    return target.endswith("/data") or "/data?" in target


def nfc(path):
    # The server keeps names in NFC; a name the user typed in NFD is the same
    # name for the user, so trees are compared in NFC.
    return unicodedata.normalize("NFC", path)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def now():
    return time.monotonic()


class RunFailure(Exception):
    pass


# ---------------------------------------------------------------- service

class Service:
    def __init__(self, binary, state, log):
        self.binary = binary
        self.state = state
        self.log = log
        self.proc = None
        self.port = None

    def start(self):
        os.makedirs(self.state, exist_ok=True)
        self.proc = subprocess.Popen(
            [self.binary, "--state", self.state, "--port", str(self.port or 0)],
            stdout=subprocess.PIPE, stderr=open(self.log, "ab"), stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode(errors="replace").strip()
        if not line.startswith("LISTENING "):
            raise RunFailure("test service did not start: %r" % line)
        self.port = int(line.split()[1])
        with open(os.path.join(self.state, "token")) as f:
            self.token = f.read().strip()
        self.ca = os.path.join(self.state, "ca.pem")
        self.ctx = ssl.create_default_context(cafile=self.ca)
        self.base = "https://127.0.0.1:%d" % self.port
        self.root = self.base + "/data/api"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def admin(self, command, body=b"", raw=False, **params):
        query = urllib.parse.urlencode({k: str(v) for k, v in params.items()})
        url = "%s/admin/%s%s" % (self.base, command, "?" + query if query else "")
        req = urllib.request.Request(url, data=body, method="POST",
                                     headers={"Authorization": "LMR " + self.token})
        try:
            with urllib.request.urlopen(req, context=self.ctx, timeout=30) as r:
                data = r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()
        return 200, data if raw else json.loads(data.decode() or "null")

    def tree(self):
        code, items = self.admin("tree")
        if code != 200:
            raise RunFailure("service tree: %d" % code)
        out = {}
        for item in items:
            if not item.get("parentId"):
                continue
            path = item["path"].strip("/")
            out[nfc(path)] = ("d",) if item["folder"] else ("f", item["hash"])
        return out

    def requests(self, since=0):
        code, reqs = self.admin("requests", since=since)
        return reqs if code == 200 else []

    def has_blob(self, digest):
        return os.path.exists(os.path.join(self.state, "blobs", digest))

    def live_versions(self):
        """The content of every version of every live file."""
        code, hashes = self.admin("versions")
        if code != 200:
            raise RunFailure("service versions: %d" % code)
        return set(hashes)


# ---------------------------------------------------------------- drivers

class Driver:
    def __init__(self, name, binary, top, service, settings):
        self.name = name
        self.binary = binary
        self.top = os.path.join(top, name)
        self.sync = os.path.join(self.top, "sync")
        self.service = service
        self.settings = settings
        self.proc = None
        self.lines = []
        self.last_output = now()
        self.lock = threading.Lock()
        self.exits = []
        self.log_offset = 0
        self.retrying = {}
        self.retry_activity = 0.0
        self.held = False  # stopped by a "stop" operation until its "start"
        for d in ("sync", "data", "cache", "state", "config", "home", "run"):
            os.makedirs(os.path.join(self.top, d), exist_ok=True)

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if k in ("PATH", "LANG", "LC_ALL", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")}
        env.update({
            "HOME": os.path.join(self.top, "home"),
            "XDG_DATA_HOME": os.path.join(self.top, "data"),
            "XDG_CACHE_HOME": os.path.join(self.top, "cache"),
            "XDG_STATE_HOME": os.path.join(self.top, "state"),
            "XDG_CONFIG_HOME": os.path.join(self.top, "config"),
            "XDG_RUNTIME_DIR": os.path.join(self.top, "run"),
            # No relay here: the engine polls its folder.
            "SYNC_RELAYSOCKETPATH": os.path.join(self.top, "run", "no-relay"),
        })
        env.update(self.settings)
        return env

    def start(self):
        s = self.service
        self.retries_pending()
        self.retrying = {}
        self.retry_activity = 0.0
        self.proc = subprocess.Popen(
            [self.binary, "--server", s.base, "--token", s.token, "--user", USERS[self.name],
             "--folder", self.sync, "--ca-file", s.ca],
            stdout=subprocess.PIPE, stderr=open(os.path.join(self.top, "stderr.txt"), "ab"),
            stdin=subprocess.DEVNULL, env=self.env())
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()

    def _read(self, proc):
        for raw in proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            with self.lock:
                self.lines.append(line)
                self.last_output = now()

    def log_path(self):
        return os.path.join(self.top, "state", "Lumora Fennix", "lumora-fennix.log")

    def retries_pending(self):
        """Jobs waiting in the engine's retry queue (from its log): each one
        put in stays counted until the queue hands it back or cancels it (a
        newer change of the path took its place). A restart empties the
        queue. As a safety net for a line not seen, the count is dropped when
        the queue shows no activity for two periods: with a job waiting, it
        hands one back every period."""
        try:
            with open(self.log_path(), "rb") as f:
                f.seek(self.log_offset)
                data = f.read()
        except OSError:
            return 0
        end = data.rfind(b"\n")
        if end >= 0:
            self.log_offset += end + 1
            for line in data[:end].decode(errors="replace").split("\n"):
                m = RETRY_QUEUED.search(line)
                if m:
                    self.retrying[m.group(1)] = self.retrying.get(m.group(1), 0) + 1
                    self.retry_activity = now()
                    continue
                m = RETRY_LEFT.search(line)
                if m:
                    path = m.group(1) or m.group(2)
                    if self.retrying.get(path, 0) > 1:
                        self.retrying[path] -= 1
                    else:
                        self.retrying.pop(path, None)
                    self.retry_activity = now()
        if self.retrying and now() - self.retry_activity > 65:
            self.retrying = {}
        return sum(self.retrying.values())

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.running():
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
            self.exits.append("killed")

    def stop(self, timeout=60):
        if not self.running():
            return None
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            rc = "hung"
        self.exits.append(rc)
        return rc

    def output_count(self):
        with self.lock:
            return len(self.lines)


# ---------------------------------------------------------------- local trees

def put(out, key, value, raw):
    """Adds one entry; a second spelling of one NFC name (NFD beside NFC)
    is kept apart so that the comparison sees it."""
    if key in out:
        key = "%s [second spelling %r]" % (key, raw)
    out[key] = value


def walk(root):
    """path -> ("d",) or ("f", sha256) for everything below root (names as
    the file system holds them, decoded with surrogateescape)."""
    out = {}
    broot = os.fsencode(root)
    for dirpath, dirnames, filenames in os.walk(broot):
        rel = os.path.relpath(dirpath, broot)
        for n in dirnames:
            p = n if rel == b"." else os.path.join(rel, n)
            put(out, nfc(os.fsdecode(p)), ("d",), p)
        for n in filenames:
            p = n if rel == b"." else os.path.join(rel, n)
            full = os.path.join(dirpath, n)
            try:
                if os.path.islink(full):
                    put(out, nfc(os.fsdecode(p)), ("l",), p)
                    continue
                with open(full, "rb") as f:
                    put(out, nfc(os.fsdecode(p)), ("f", sha(f.read())), p)
            except OSError:
                put(out, nfc(os.fsdecode(p)), ("?",), p)
    return out


def is_conflict_copy(path):
    m = CONFLICT_RE.match(os.path.basename(path))
    return bool(m) and m.group(2) in USERS.values()


def under_copy(path):
    parts = path.split("/")
    return any(is_conflict_copy(p) for p in parts)


def is_temporary(name):
    return (name.startswith("Tarvik") or name.startswith(".Tarvik") or name.endswith(".tmp")
            or name.endswith(".part") or name.startswith(".~") or name.startswith(".lmr"))


# ---------------------------------------------------------------- the model
# A model of the tree as it would be if every operation were applied at once
# everywhere; it lets the generator choose sources that mostly exist. Names
# are compared the way the server does (NFC, case folded) so that the model
# never asks for two spellings of one name in a folder.

FOLDER_NAMES = ["Docs", "Work", "Photos 2026", "deep", "Ünïcode", "a.b"]
FILE_NAMES = ["a.txt", "b.md", "Report.txt", "notes", "data.bin", "x y.txt",
              unicodedata.normalize("NFD", "résumé.txt"), unicodedata.normalize("NFD", "Ångström.log"),
              ".hidden-ish.cfg", "c.txt", "long name with spaces.txt", "Z.TXT"]


def fold(name):
    return unicodedata.normalize("NFC", name).casefold()


class Model:
    def __init__(self):
        self.items = {}  # path -> "d" | "f"

    def parent(self, path):
        return path.rsplit("/", 1)[0] if "/" in path else ""

    def folders(self):
        return [""] + sorted(p for p, k in self.items.items() if k == "d")

    def files(self):
        return sorted(p for p, k in self.items.items() if k == "f")

    def children(self, folder):
        pre = folder + "/" if folder else ""
        return [p for p in self.items if p.startswith(pre) and "/" not in p[len(pre):]]

    def name_free(self, folder, name, but=None):
        f = fold(name)
        for c in self.children(folder):
            if c != but and fold(c.rsplit("/", 1)[-1]) == f:
                return False
        return True

    def depth(self, path):
        return path.count("/") + 1 if path else 0

    def add(self, path, kind):
        self.items[path] = kind

    def remove(self, path):
        for p in [p for p in self.items if p == path or p.startswith(path + "/")]:
            del self.items[p]

    def move(self, src, dst):
        moved = {}
        for p in [p for p in self.items if p == src or p.startswith(src + "/")]:
            moved[dst + p[len(src):]] = self.items.pop(p)
        self.items.update(moved)


def join(folder, name):
    return folder + "/" + name if folder else name


class Generator:
    """Draws the operation list from the seed."""

    def __init__(self, seed, count, mode, exclude=()):
        self.exclude = set(exclude)
        self.file_names = [n for n in FILE_NAMES
                           if "nfd" not in self.exclude or unicodedata.is_normalized("NFC", n)]
        self.r = random.Random(seed)
        self.seed = seed
        self.count = count
        self.mode = mode
        self.m = Model()
        self.n = 0

    def content(self, side, big=False):
        self.n += 1
        r = self.r
        head = ("%d/%d/%s\n" % (self.seed, self.n, side)).encode()
        if big:
            size = r.choice([1 << 20, 3 << 20, 5 << 20])
        else:
            size = r.choice([0, 1, 17, 300, 4096, 20000, 150000]) if r.random() < 0.9 else 700000
        if size == 0 and r.random() < 0.5:
            return b""
        # Cheap pseudo-random bytes from the seed.
        block = random.Random(self.seed * 1000003 + self.n).randbytes(min(size, 4096) or 1)
        body = (block * (size // len(block) + 1))[:size]
        return head + body

    def sides(self):
        return ["A"] if self.mode == "local" else ["A", "B", "S"]

    def free_name(self, folder, names):
        cands = [n for n in names if self.m.name_free(folder, n)]
        return self.r.choice(cands) if cands else None

    def pick_folder(self, maxdepth=3):
        cands = [f for f in self.m.folders() if self.m.depth(f) < maxdepth]
        return self.r.choice(cands)

    def op(self):
        r = self.r
        m = self.m
        side = r.choice(self.sides())
        files = m.files()
        folders = m.folders()[1:]
        kinds = [("create_file", 10), ("create_folder", 4), ("pause", 3)]
        if files:
            kinds += [("edit", 6), ("append", 3), ("truncate", 2), ("rename", 3), ("case_rename", 1),
                      ("move", 3), ("delete", 3), ("edit_during_transfer", 1), ("spelling", 1)]
        if folders:
            kinds += [("delete", 1)]
            if "folder_move" not in self.exclude:
                kinds += [("rename", 2), ("move", 1)]
        if self.mode == "twoway":
            kinds += [("fault", 3), ("kill", 1)]
            if files:
                kinds += [("edit_both", 2)]
            if folders:
                kinds += [("delete_vs_add", 1)]
                if "folder_move" not in self.exclude:
                    kinds += [("race", 2)]
        else:
            kinds += [("fault", 2), ("kill", 1)]
        kinds = [(k, w) for k, w in kinds if k not in self.exclude]
        total = sum(w for _, w in kinds)
        x = r.uniform(0, total)
        for kind, w in kinds:
            x -= w
            if x <= 0:
                break
        pause = r.choice([0, 0, 0.05, 0.2, 0.5, 1.0, 2.0])

        if kind == "pause":
            return {"op": "pause", "secs": r.choice([0.5, 1.0, 2.0, 3.0])}
        if kind == "create_file":
            folder = self.pick_folder(4)
            name = self.free_name(folder, self.file_names)
            if not name:
                return None
            p = join(folder, name)
            m.add(p, "f")
            return {"op": "create_file", "side": side, "path": p, "data": self.content(side), "pause": pause}
        if kind == "create_folder":
            folder = self.pick_folder(3)
            name = self.free_name(folder, FOLDER_NAMES)
            if not name:
                return None
            p = join(folder, name)
            m.add(p, "d")
            return {"op": "create_folder", "side": side, "path": p, "pause": pause}
        if kind in ("edit", "append", "truncate", "edit_during_transfer"):
            p = r.choice(files)
            d = {"op": kind, "side": side, "path": p, "pause": pause}
            if kind == "edit":
                d["data"] = self.content(side)
            elif kind == "append":
                d["data"] = self.content(side)[:r.choice([1, 100, 5000])]
            elif kind == "truncate":
                d["size"] = r.choice([0, 1, 10, 1000])
            else:
                if side == "S":
                    d["side"] = side = r.choice(["A", "B"]) if self.mode == "twoway" else "A"
                d["data"] = self.content(side, big=True)
                d["data2"] = self.content(side)
                d["gap"] = r.choice([0.05, 0.2, 0.5])
            return d
        if kind == "spelling":
            # A second spelling (letter case) of a file's name made beside
            # it on an engine's folder; the model keeps one name.
            p = r.choice(files)
            folder, name = m.parent(p), p.rsplit("/", 1)[-1]
            new = name.swapcase() if r.random() < 0.5 else name[:1].swapcase() + name[1:]
            if new == name or side == "S":
                return None
            return {"op": "create_spelling", "side": side, "path": join(folder, new),
                    "data": self.content(side), "pause": pause}
        if kind == "edit_both":
            p = r.choice(files)
            return {"op": "edit_both", "path": p, "dataA": self.content("A"), "dataB": self.content("B"),
                    "pause": pause}
        movable = [] if "folder_move" in self.exclude else folders
        if kind == "rename":
            p = r.choice(files if (r.random() < 0.6 or not movable) and files else movable)
            folder = m.parent(p)
            names = self.file_names if m.items[p] == "f" else FOLDER_NAMES
            name = self.free_name(folder, names)
            if not name:
                return None
            dst = join(folder, name)
            m.move(p, dst)
            return {"op": "rename", "side": side, "path": p, "to": dst, "pause": pause}
        if kind == "case_rename":
            p = r.choice(files)
            folder, name = m.parent(p), p.rsplit("/", 1)[-1]
            new = name.swapcase() if r.random() < 0.5 else name[:1].swapcase() + name[1:]
            if new == name or not m.name_free(folder, new, but=p):
                return None
            dst = join(folder, new)
            m.move(p, dst)
            return {"op": "rename", "side": side, "path": p, "to": dst, "pause": pause}
        if kind == "move":
            p = r.choice(files if (r.random() < 0.7 or not movable) and files else movable)
            dests = [f for f in m.folders() if f != m.parent(p) and f != p and not f.startswith(p + "/")]
            if not dests:
                return None
            dest = r.choice(dests)
            name = p.rsplit("/", 1)[-1]
            if not m.name_free(dest, name) or m.depth(dest) + 1 + max(
                    (q.count("/") - p.count("/") for q in m.items if q.startswith(p + "/")), default=0) > 5:
                return None
            dst = join(dest, name)
            m.move(p, dst)
            return {"op": "move", "side": side, "path": p, "to": dst, "pause": pause}
        if kind == "delete":
            p = r.choice(files if (r.random() < 0.7 or not folders) and files else folders)
            m.remove(p)
            return {"op": "delete", "side": side, "path": p, "pause": pause}
        if kind == "delete_vs_add":
            f = r.choice(folders)
            name = r.choice(self.file_names)
            delside, addside = r.choice([("A", "B"), ("B", "A"), ("S", "A"), ("S", "B"), ("A", "S")])
            m.remove(f)
            m.add(f, "d")
            p = join(f, name)
            m.add(p, "f")
            return {"op": "delete_vs_add", "del": delside, "add": addside, "folder": f, "path": p,
                    "data": self.content(addside), "pause": pause}
        if kind == "fault":
            choice = r.choice([
                {"method": "POST", "path": "/data/api/folders/*/upload", "status": 500},
                {"method": "POST", "path": "/data/api/uploads/*", "status": 503},
                {"method": "GET", "path": "/data/api/files/*/data", "drop": r.choice([0, 100])},
                {"method": "GET", "path": "/data/api/files/*/data", "stall": 200},
                {"method": "GET", "path": "/data/api/sync/*", "status": 404},
                {"method": "GET", "path": "/data/api/folders/*/ls", "status": 503},
                {"method": "POST", "path": "/data/api/folders/*/ls", "drop": 0},
                {"method": "PUT", "path": "/data/api/files/*", "status": 500},
                {"method": "POST", "path": "/data/api/sfs", "status": 500},
                {"method": "", "path": "*", "status": 503},
            ])
            choice = dict(choice)
            choice["times"] = r.choice([1, 1, 2, 3])
            return {"op": "fault", "rule": choice, "pause": pause}
        if kind == "race":
            return self.race(folders, files, pause)
        if kind == "kill":
            return {"op": "kill", "side": r.choice(["A", "B"]) if self.mode == "twoway" else "A",
                    "down": r.choice([0.0, 0.5, 2.0]), "pause": pause}
        return None

    def race(self, folders, files, pause):
        """A change on an engine meeting a server change of its folder:
        a local folder move while the server renames its parent; a move or
        upload held in the retry queue while the server renames its folder
        (often in letter case only) or moves it; one folder renamed on both
        engines at once; a local folder made at the name the server just
        gave another folder."""
        r, m = self.r, self.m
        shape = r.choice(["move_vs_parent", "retry_vs_folder", "rename_both", "mkdir_vs_rename"])
        local = r.choice(["A", "B"])
        if shape == "move_vs_parent":
            deep = [f for f in folders if "/" in f]
            if not deep:
                return None
            f = r.choice(deep)
            parent = m.parent(f)
            grand = m.parent(parent)
            name = f.rsplit("/", 1)[-1]
            if not m.name_free(grand, name):
                return None
            pname = self.free_name(m.parent(parent), FOLDER_NAMES)
            if not pname:
                return None
            dst = join(grand, name)
            m.move(f, dst)
            newparent = join(grand, pname)
            m.move(parent, newparent)
            return {"op": "move_vs_parent", "side": local, "path": f, "to": dst, "parent": parent,
                    "parent_to": newparent, "first": r.choice(["local", "server"]), "pause": pause}
        if shape == "retry_vs_folder":
            inner = [p for p in files if "/" in p]
            if not inner:
                return None
            p = r.choice(inner)
            folder = m.parent(p)
            fname = folder.rsplit("/", 1)[-1]
            what = r.choice(["upload", "move"])
            if r.random() < 0.6:
                newname = fname.swapcase() if r.random() < 0.5 else fname[:1].swapcase() + fname[1:]
                if newname == fname:
                    return None
                newfolder = join(m.parent(folder), newname)
            else:
                dests = [d for d in m.folders() if d != m.parent(folder) and d != folder
                         and not d.startswith(folder + "/") and m.depth(d) < 3 and m.name_free(d, fname)]
                if not dests:
                    return None
                newfolder = join(r.choice(dests), fname)
            d = {"op": "retry_vs_folder", "side": local, "path": p, "what": what, "folder": folder,
                 "folder_to": newfolder, "pause": pause}
            if what == "upload":
                d["data"] = self.content(local)
                d["rule"] = {"method": "PUT", "path": "/data/api/files/*", "status": 500, "times": 1}
            else:
                name = self.free_name(folder, self.file_names)
                if not name:
                    return None
                d["to"] = join(folder, name)
                d["rule"] = {"method": "GET", "path": "/data/api/files/*", "status": 500, "times": 1}
                m.move(p, d["to"])
            m.move(folder, newfolder)
            return d
        if shape == "rename_both":
            f = r.choice(folders)
            parent, name = m.parent(f), f.rsplit("/", 1)[-1]
            case = name.swapcase() if name.swapcase() != name else None
            other = self.free_name(parent, FOLDER_NAMES)
            if not other:
                return None
            a = case if case and r.random() < 0.5 else other
            b = self.free_name(parent, [n for n in FOLDER_NAMES if fold(n) != fold(a)]) or other
            m.move(f, join(parent, b))
            return {"op": "rename_both", "path": f, "toA": join(parent, a), "toB": join(parent, b),
                    "file": r.choice(self.file_names), "data": self.content("A"), "pause": pause}
        f = r.choice(folders)
        parent = m.parent(f)
        name = self.free_name(parent, FOLDER_NAMES)
        if not name:
            return None
        dst = join(parent, name)
        m.move(f, dst)
        fname = self.free_name(dst, self.file_names)
        if not fname:
            return None
        m.add(join(dst, fname), "f")
        return {"op": "mkdir_vs_rename", "side": local, "path": f, "to": dst, "file": join(dst, fname),
                "data": self.content(local), "pause": pause}

    def generate(self):
        ops = []
        while len(ops) < self.count:
            o = self.op()
            if o:
                ops.append(o)
        return ops


# What another server may do within the protocol (the test service's
# modes): ids and entity tags of other shapes, a folder's children in another
# order, change-feed pages without the entries below a folder removed on the
# same page.
SERVICE_MODES = {
    "idShape": ["uuid", "number", "token"],
    "etagShape": ["short", "number", "long"],
    "childOrder": ["name", "reverse", "id"],
    "pruneFeed": ["0", "1"],
}


def service_modes(args):
    """The modes for a run: drawn from the seed for a share of the seeds
    ("auto", the default for drawn runs), none ("none", the default for
    operation files), or as given ("idShape=token,pruneFeed=1")."""
    spec = args.service_modes
    if spec == "none" or (spec == "auto" and args.ops_file):
        return {}
    if spec == "auto":
        r = random.Random(args.seed * 7919 + 17)
        if r.random() >= 0.4:
            return {}
        modes = {k: r.choice(v) for k, v in SERVICE_MODES.items()}
        return {k: v for k, v in modes.items() if v != SERVICE_MODES[k][0]} or {"pruneFeed": "1"}
    modes = {}
    for item in spec.split(","):
        k, _, v = item.partition("=")
        if k not in SERVICE_MODES or v not in SERVICE_MODES[k]:
            raise SystemExit("unknown service mode %r (modes: %s)" % (item, SERVICE_MODES))
        modes[k] = v
    return modes


def load_ops(path):
    """Operations from a JSON file (a list of objects like the ones a seed
    draws, plus mark_second, wait_second and wait_exists); a content field
    given as a number is that many bytes of text made from the file's name,
    the operation's index and the field, one given as a string is that text
    ("" for an empty file)."""
    with open(path) as f:
        ops = json.load(f)
    tag = os.path.basename(path)
    for i, op in enumerate(ops):
        for k in ("data", "data2", "dataA", "dataB"):
            if isinstance(op.get(k), int):
                head = ("%s/%d/%s\n" % (tag, i, k)).encode()
                body = (b"0123456789abcdef" * (op[k] // 16 + 1))[:max(0, op[k] - len(head))]
                op[k] = head + body
            elif isinstance(op.get(k), str):
                op[k] = op[k].encode()
    return ops


def describe(op):
    d = {k: (("<%d bytes %s>" % (len(v), sha(v)[:8])) if isinstance(v, bytes) else v)
         for k, v in op.items()}
    return json.dumps(d, ensure_ascii=False)


# ---------------------------------------------------------------- the run

def engine_log_level(level):
    """The engines' log level: the one asked for, with the retry queue's
    category at VERBOSE at least, whose lines the wait for quiescence reads."""
    items = [i.strip() for i in level.split(",")]
    finer = ("VERBOSE", "DEBUG", "TRACE", "5", "6", "7")
    if items[0].upper() in finer or any(i.startswith(RETRY_CATEGORY + "=") for i in items):
        return level
    return level + "," + RETRY_CATEGORY + "=VERBOSE"


class Run:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed
        self.top = tempfile.mkdtemp(prefix="lmr-random-%d-" % args.seed, dir=args.work)
        self.log_lines = []
        self.service = Service(args.service, os.path.join(self.top, "svc"), os.path.join(self.top, "service.log"))
        settings = {
            "TARVIK_REMOTEPOLLINTERVAL": "1",
            "SYNC_LOCALSCANINTERVAL": "1",
            "TARVIK_MOVEQUIESCETIME": "200",
            "HTTP_TIMEOUT": str(HTTP_TIMEOUT),
            "HTTP_PING_INTERVAL": "2",
            "HTTP_PING_TIMEOUT": "5",
            "ENGINEDRIVER_LOGLEVEL": engine_log_level(args.log_level),
        }
        self.drivers = {}
        names = ["A"] if args.mode == "local" else ["A", "B"]
        for n in names:
            self.drivers[n] = Driver(n, args.driver, self.top, self.service, settings)
        # Last content written by each side to each path: (side, path) -> sha,
        # and when.
        self.last_write = {}
        self.write_time = {}
        self.skipped = 0
        self.applied = 0
        self.notes = []
        self.mark = None
        # Second spellings made by create_spelling: (side, path).
        self.spellings = set()

    def note(self, text):
        line = "[%7.2f] %s" % (now() - self.t0, text)
        self.log_lines.append(line)
        if self.args.verbose:
            print(line, flush=True)

    # -- writes on a side, with the bookkeeping for the lost-update check

    def record(self, side, path, data):
        self.last_write[(side, path)] = sha(data)
        self.write_time[(side, path)] = now()

    def forget(self, side, path):
        # By the names the server compares (a skipped rename may leave the
        # model's spelling other than the one written).
        f = fold(path)
        for k in [k for k in self.last_write if k[0] == side and (fold(k[1]) == f or fold(k[1]).startswith(f + "/"))]:
            del self.last_write[k]

    def forget_all(self, path):
        """A deletion ends what every side wrote below the path before it."""
        paths = [path]
        # One folder renamed on both engines at once goes by either new name
        # (the server keeps one of them); the writes follow the first.
        f = fold(path)
        for a, b in getattr(self, "aliases", []):
            for x, y in ((a, b), (b, a)):
                if f == fold(x) or f.startswith(fold(x) + "/"):
                    paths.append(y + path[len(x):])
        for p in paths:
            for side in ("A", "B", "S"):
                self.forget(side, p)

    def rekey(self, side, src, dst):
        # A move takes what any side wrote there along.
        for k in [k for k in self.last_write if k[1] == src or k[1].startswith(src + "/")]:
            nk = (k[0], dst + k[1][len(src):])
            self.last_write[nk] = self.last_write.pop(k)
            self.write_time[nk] = self.write_time.pop(k, 0)

    def supersede_digest(self, digest):
        for k in [k for k, v in self.last_write.items() if v == digest]:
            del self.last_write[k]

    def supersede(self, side, path):
        """The user on `side` is about to overwrite or delete what stands at
        `path`: content found there (theirs, or another side's that the
        engine brought) is no longer anyone's last write to anything."""
        full = self.local(side, path)
        digests = set()
        if os.path.isdir(full) and not os.path.islink(full):
            digests = {v[1] for v in walk(full).values() if v[0] == "f"}
        elif os.path.isfile(full):
            try:
                with open(full, "rb") as f:
                    digests = {sha(f.read())}
            except OSError:
                pass
        # Whoever wrote it: the user here had it and wrote over it (or
        # deleted it), so it may live on only in the file's history.
        for k in [k for k, v in self.last_write.items() if v in digests]:
            del self.last_write[k]

    def local(self, side, path, last=True):
        """The file-system path for a model path on a side. A user acts on
        the names they see: where the folder holds the name in another
        letter case or Unicode form (a change from the other side may not
        have arrived yet, and the engine keeps the spelling it first met),
        that entry is the one meant, not a second file beside it. With
        last=False the final name is taken as written (a rename's target)."""
        full = self.drivers[side].sync
        parts = path.split("/")
        for i, part in enumerate(parts):
            cand = os.path.join(full, part)
            if (last or i + 1 < len(parts)) and not os.path.lexists(cand) and os.path.isdir(full):
                want = fold(part)
                try:
                    names = sorted(os.listdir(full))
                except OSError:
                    names = []
                for n in names:
                    if n != part and fold(n) == want:
                        cand = os.path.join(full, n)
                        break
            full = cand
        return full

    def held_by_other(self, fs, fd):
        """A rename's target as the user sees it: where the folder holds the
        name in another letter case or Unicode form under an entry other
        than the one being renamed, the name is taken (the user sees it
        there), so that entry is the target; renaming an entry to another
        spelling of its own name keeps the target as written."""
        if os.path.lexists(fd):
            return fd
        folder, name = os.path.split(fd)
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            return fd
        for n in names:
            other = os.path.join(folder, n)
            if n != name and fold(n) == fold(name) and other != fs:
                return other
        return fd

    def do_write(self, side, path, data, mode="wb", create=True):
        """Writes on a local side or the server; returns False when skipped."""
        if side == "S":
            # Another device writes over the server's current content, which
            # it has: that content is superseded (it stays in the history).
            code, current = self.service.admin("content", raw=True, path=path)
            if code == 200:
                self.supersede_digest(sha(current))
            if mode == "wb":
                mtime = int(time.time() * 1000)
                if self.mark:
                    mtime = int(self.mark * 1000)
                code, _ = self.service.admin("edit-file", data, path=path, mtime=mtime)
                if code == 404 and create:
                    code, _ = self.service.admin("create-file", data, path=path, mtime=mtime)
                if code != 200:
                    return False
                self.record(side, path, data)
                return True
            code, old = self.service.admin("content", raw=True, path=path)
            if code != 200:
                return False
            new = old + data if mode == "ab" else old[:len(data)]
            code, _ = self.service.admin("edit-file", new, path=path, mtime=int(time.time() * 1000))
            if code != 200:
                return False
            self.record(side, path, new)
            return True
        full = self.local(side, path)
        if not os.path.isdir(os.path.dirname(full)) or os.path.isdir(full):
            return False
        if mode != "wb" and not os.path.isfile(full):
            return False
        if mode == "ab" and not data:
            # Nothing appended: neither the content nor the file's times
            # change, so no engine can see a write, and none is recorded.
            return True
        self.supersede(side, path)
        try:
            with open(full, mode) as f:
                f.write(data)
            with open(full, "rb") as f:
                self.record(side, path, f.read())
        except OSError as e:
            self.note("write %s %s: %s" % (side, path, e))
            return False
        return True

    def do_spelling(self, side, path, data):
        d = self.drivers.get(side)
        if not d:
            return False
        full = os.path.join(d.sync, *path.split("/"))
        folder, name = os.path.split(full)
        try:
            others = [n for n in os.listdir(folder) if n != name and fold(n) == fold(name)]
        except OSError:
            return False
        if not others or os.path.lexists(full):
            return False
        with open(full, "wb") as f:
            f.write(data)
        self.record(side, path, data)
        self.spellings.add((side, path))
        return True

    def do_truncate(self, side, path, size):
        if side == "S":
            code, old = self.service.admin("content", raw=True, path=path)
            if code != 200:
                return False
            return self.do_write(side, path, old[:size])
        full = self.local(side, path)
        if not os.path.isfile(full):
            return False
        self.supersede(side, path)
        try:
            os.truncate(full, size)
            with open(full, "rb") as f:
                self.record(side, path, f.read())
        except OSError:
            return False
        return True

    def do_mkdir(self, side, path):
        if side == "S":
            code, _ = self.service.admin("create-folder", path=path)
            return code == 200
        full = self.local(side, path)
        if not os.path.isdir(os.path.dirname(full)) or os.path.lexists(full):
            return False
        os.mkdir(full)
        return True

    def do_move(self, side, src, dst):
        if side == "S":
            sparent, sname = (src.rsplit("/", 1) if "/" in src else ("", src))
            dparent, dname = (dst.rsplit("/", 1) if "/" in dst else ("", dst))
            if sparent == dparent:
                code, _ = self.service.admin("rename", path=src, name=dname)
            else:
                code, _ = self.service.admin("move", path=src, to=dparent, name=dname)
            if code != 200:
                return False
        else:
            fs, fd = self.local(side, src), self.local(side, dst, last=False)
            if not os.path.lexists(fs) or not os.path.isdir(os.path.dirname(fd)):
                return False
            fd = self.held_by_other(fs, fd)
            if os.path.lexists(fd) and os.path.normcase(fs) != os.path.normcase(fd):
                return False
            if os.path.isdir(fs) and (fd + "/").startswith(fs + "/"):
                return False
            try:
                os.rename(fs, fd)
            except OSError:
                return False
            # The entry moved may be another spelling of the name (see
            # local()): what was written under that spelling goes along.
            actual = os.path.relpath(fs, self.drivers[side].sync)
            for spelt in {actual, nfc(actual)} - {src}:
                self.rekey(side, spelt, dst)
        self.rekey(side, src, dst)
        return True

    def do_delete(self, side, path):
        if side == "S":
            # What the server holds at the path now goes: also content a
            # local move here took elsewhere in the model, when that move
            # has not reached the server yet.
            held, current = self.service.admin("content", raw=True, path=path)
            code, _ = self.service.admin("delete", path=path)
            if code != 200:
                return False
            if held == 200:
                self.supersede_digest(sha(current))
        else:
            full = self.local(side, path)
            self.supersede(side, path)
            if os.path.isdir(full) and not os.path.islink(full):
                shutil.rmtree(full, ignore_errors=True)
            elif os.path.lexists(full):
                os.unlink(full)
            else:
                return False
        self.forget_all(path)
        return True

    def apply(self, op):
        kind = op["op"]
        ok = True
        if kind == "pause":
            time.sleep(op["secs"])
            return
        if kind == "mark_second":
            # A whole second `ahead` seconds from now: server writes take it
            # as their time, wait_second waits for it.
            self.mark = float(int(time.time()) + op.get("ahead", 2))
            self.note(describe(op))
            return
        if kind == "wait_second":
            while time.time() < self.mark + 0.05:
                time.sleep(0.01)
            self.mark = None
            self.note(describe(op))
            return
        if kind == "wait_exists":
            # Until the file stands at the path on that side (the engine put
            # it there), then at once on to the next operation.
            full = self.local(op["side"], op["path"])
            deadline = now() + op.get("timeout", 30)
            while not os.path.exists(full) and now() < deadline:
                time.sleep(0.01)
            self.note(("" if os.path.exists(full) else "timed out ") + describe(op))
            return
        if kind == "create_file" or kind == "edit":
            side = op["side"]
            full = self.local(side, op["path"]) if side != "S" else None
            if kind == "create_file" and side != "S" and os.path.lexists(full):
                ok = False
            elif kind == "edit" and side != "S" and not os.path.isfile(full):
                ok = False  # an edit changes a file that is there; creates are their own operation
            else:
                ok = self.do_write(side, op["path"], op["data"], create=kind == "create_file")
        elif kind == "create_folder":
            ok = self.do_mkdir(op["side"], op["path"])
        elif kind == "create_spelling":
            # A file under exactly this name beside another spelling of it
            # (letter case, Unicode form) in the folder: one name to the
            # server, which the engine refuses to upload (3012) and keeps
            # here, leaving the first spelling's server file as it is.
            ok = self.do_spelling(op["side"], op["path"], op["data"])
        elif kind == "append":
            ok = self.do_write(op["side"], op["path"], op["data"], "ab")
        elif kind == "truncate":
            ok = self.do_truncate(op["side"], op["path"], op["size"])
        elif kind == "edit_during_transfer":
            ok = self.do_write(op["side"], op["path"], op["data"])
            if ok:
                time.sleep(op["gap"])
                self.do_write(op["side"], op["path"], op["data2"])
        elif kind == "edit_both":
            a = self.do_write("A", op["path"], op["dataA"])
            b = self.do_write("B", op["path"], op["dataB"])
            ok = a or b
        elif kind in ("rename", "move"):
            ok = self.do_move(op["side"], op["path"], op["to"])
        elif kind == "delete":
            ok = self.do_delete(op["side"], op["path"])
        elif kind == "delete_vs_add":
            self.do_delete(op["del"], op["folder"])
            if op["add"] != "S":
                # The adding side's folder may be gone already; the file is
                # added only where the folder still stands.
                ok = self.do_write(op["add"], op["path"], op["data"])
            else:
                ok = self.do_write("S", op["path"], op["data"])
        elif kind == "move_vs_parent":
            # A local folder move racing a server rename of its parent.
            if op["first"] == "server":
                self.do_move("S", op["parent"], op["parent_to"])
                ok = self.do_move(op["side"], op["path"], op["to"])
                # The folder moved here is the one the server's rename took
                # along: what was written below it, keyed under the parent's
                # new name by that rename, goes with this move too.
                if ok and op["path"].startswith(op["parent"] + "/"):
                    to = op["to"]
                    if to.startswith(op["parent"] + "/"):
                        to = op["parent_to"] + to[len(op["parent"]):]
                    self.rekey(op["side"], op["parent_to"] + op["path"][len(op["parent"]):], to)
            else:
                ok = self.do_move(op["side"], op["path"], op["to"])
                self.do_move("S", op["parent"], op["parent_to"])
        elif kind == "retry_vs_folder":
            # The change meets a 500 and waits in the retry queue; the server
            # renames or moves its folder meanwhile.
            self.service.admin("fault", **op["rule"])
            if op["what"] == "upload":
                ok = self.do_write(op["side"], op["path"], op["data"], create=False)
            else:
                ok = self.do_move(op["side"], op["path"], op["to"])
            time.sleep(1.5)
            self.do_move("S", op["folder"], op["folder_to"])
        elif kind == "rename_both":
            # One folder renamed on both engines at once (one of them maybe in
            # letter case only), a new file made in A's renamed folder.
            a = self.do_move("A", op["path"], op["toA"])
            b = self.do_move("B", op["path"], op["toB"])
            if a and b:
                self.aliases = getattr(self, "aliases", []) + [(op["toA"], op["toB"])]
            if a:
                self.do_write("A", op["toA"] + "/" + op["file"], op["data"])
            ok = a or b
        elif kind == "mkdir_vs_rename":
            # The server renames a folder; at once an engine writes a file at
            # the new name, making a local folder of that name.
            self.do_move("S", op["path"], op["to"])
            full = self.local(op["side"], op["to"])
            if not os.path.lexists(full) and os.path.isdir(os.path.dirname(full)):
                os.mkdir(full)
            ok = self.do_write(op["side"], op["file"], op["data"])
        elif kind == "fault":
            rule = dict(op["rule"])
            if self.args.settle:
                # Settled runs wait for each fault to be met: once is enough
                # (each repeat costs a retry period).
                rule["times"] = 1
            code, _ = self.service.admin("fault", **rule)
            ok = code == 200
        elif kind == "kill":
            d = self.drivers.get(op["side"])
            if d:
                d.kill()
                time.sleep(op["down"])
                d.start()
        elif kind == "stop":
            # The engine is stopped (SIGTERM) until a "start" of that side:
            # the operations in between find it down.
            d = self.drivers.get(op["side"])
            ok = bool(d) and d.running()
            if ok:
                d.stop()
                d.held = True
        elif kind == "start":
            d = self.drivers.get(op["side"])
            ok = bool(d) and not d.running()
            if ok:
                d.held = False
                d.start()
        if ok:
            self.applied += 1
        else:
            self.skipped += 1
        self.note(("" if ok else "skipped ") + describe(op))
        if op.get("pause"):
            time.sleep(op["pause"])

    # -- quiescence and checks

    def fingerprint(self):
        trees = {n: walk(d.sync) for n, d in self.drivers.items()}
        trees["S"] = self.service.tree()
        return trees

    def quiesce(self, quiet, timeout, clear_faults=True):
        """Waits until the trees, the drivers' output and the requests that do
        work stay unchanged for `quiet` seconds; False on timeout."""
        if clear_faults:
            self.service.admin("clear-faults")
        deadline = now() + timeout
        last = None
        seq = self.max_seq()
        stable_since = now()
        # A stalled answer is logged when it starts; the engine only notices
        # the silence after its timeout and retries the transfer then. Stalls
        # since the last wait may still hold a transfer of an engine.
        stalled_until = 0.0
        since = getattr(self, "stalls_waited", 0)
        if any(q.get("fault") == "stall" for q in self.service.requests(since)):
            stalled_until = now() + HTTP_TIMEOUT + 2
        while now() < deadline:
            fp = self.fingerprint()
            outs = tuple(d.output_count() for d in self.drivers.values())
            retrying = sum(d.retries_pending() for d in self.drivers.values())
            reqs = self.service.requests(seq)
            work = [q for q in reqs if is_transfer(q) or q.get("status", 200) >= 400 or not q.get("status")]
            if reqs:
                seq = max(q["seq"] for q in reqs)
            if any(q.get("fault") == "stall" for q in reqs):
                stalled_until = now() + HTTP_TIMEOUT + 2
            state = (fp, outs)
            if state != last or work or retrying or now() < stalled_until:
                last = state
                stable_since = now()
            elif now() - stable_since >= quiet:
                self.stalls_waited = seq
                return True
            time.sleep(0.5)
        return False

    def max_seq(self):
        reqs = self.service.requests(0)
        return max((q["seq"] for q in reqs), default=0)

    def snapshot_state(self):
        out = {}
        for n, d in self.drivers.items():
            data = os.path.join(d.top, "data")
            for dirpath, dirnames, filenames in os.walk(data):
                if "Trash" in os.path.relpath(dirpath, data).split(os.sep):
                    continue
                for f in filenames:
                    full = os.path.join(dirpath, f)
                    try:
                        st = os.stat(full)
                    except OSError:
                        continue
                    out[full] = (st.st_size, st.st_mtime_ns)
        return out

    def snapshot_dumps(self):
        """What each engine's snapshot holds, as SQL text (read-only)."""
        out = {}
        for n, d in self.drivers.items():
            path = os.path.join(d.top, "data", "Lumora Fennix", "state.dat")
            if not os.path.exists(path):
                continue
            for attempt in range(5):
                try:
                    con = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(path), uri=True, timeout=5)
                    try:
                        out[n] = "\n".join(con.iterdump())
                    finally:
                        con.close()
                    break
                except sqlite3.Error as e:
                    out[n] = "unreadable: %s" % e
                    time.sleep(0.2)
        return out

    def check(self, failures):
        trees = self.fingerprint()
        s = trees["S"]

        def strip(t):
            return {p: v for p, v in t.items() if not under_copy(p)}

        exempt = {n: set() for n in self.drivers}
        # A second spelling made here stays here only, once the engine said
        # it cannot send it (3012 for its path); it leaves the comparison.
        for n, d in self.drivers.items():
            with d.lock:
                refused = {l.split(" path=", 1)[1].split(" message=", 1)[0] for l in d.lines
                           if " code=3012 " in l and " path=" in l}
            refused = {nfc(os.path.relpath(r, d.sync)) for r in refused if r.startswith(d.sync + "/")}
            spelt = {fold(p) for side, p in self.spellings if side == n}
            # A folder moved since (here or on the server) takes a second
            # spelling along under the same name.
            spelt_names = {fold(p.rsplit("/", 1)[-1]) for side, p in self.spellings if side == n}
            for path in sorted(p for p in trees[n] if p not in s and
                               (fold(p) in spelt or fold(p.rsplit("/", 1)[-1]) in spelt_names)):
                # Either spelling may be the one refused: with neither on the
                # server yet, the first in byte order is sent.
                # A 3012 names the path the spelling had then; a folder moved
                # since takes it along under the same name.
                named = path in refused or any(r.rsplit("/", 1)[-1] == path.rsplit("/", 1)[-1] for r in refused)
                if not named:
                    if (n, path) in self.spellings:
                        failures.append("%s: the second spelling %s stays here without a 3012 for it" % (n, path))
                    continue
                # Refused only while another spelling holds the name: once
                # that one has left (here and on the server), the name is
                # free and the engine sends this one.
                holders = [p for p in list(trees[n]) + list(s) if p != path and fold(p) == fold(path)]
                if not holders:
                    failures.append("%s: the refused spelling %s stays here though no other spelling holds its name"
                                    % (n, path))
                    continue
                self.notes.append("%s keeps the refused spelling %s" % (n, path))
                exempt[n].add(path)

        # 1. convergence
        for n in self.drivers:
            t = trees[n]
            a, b = strip({p: v for p, v in t.items() if p not in exempt[n]}), strip(s)
            if a != b:
                only_local = sorted(set(a) - set(b))
                only_server = sorted(set(b) - set(a))
                differ = sorted(p for p in set(a) & set(b) if a[p] != b[p])
                failures.append("convergence %s vs server: only in %s %s; only on server %s; contents differ %s"
                                % (n, n, only_local[:8], only_server[:8], differ[:8]))
            copies_local = {p for p in t if under_copy(p)}
            copies_server = {p for p in s if under_copy(p)}
            if copies_local != copies_server:
                self.notes.append("conflicting copies differ %s vs server: %s / %s"
                                  % (n, sorted(copies_local - copies_server)[:5],
                                     sorted(copies_server - copies_local)[:5]))
        # 2. no lost update
        everywhere = set()
        for t in trees.values():
            everywhere |= {v[1] for v in t.values() if v[0] == "f"}
        hidden = {}
        for n, d in self.drivers.items():
            for where, folder in (("delete cache", os.path.join(d.top, "cache")),
                                  ("Trash", os.path.join(d.top, "data", "Trash"))):
                for v in walk(folder).values():
                    if v[0] == "f":
                        hidden.setdefault(v[1], "only in %s's %s" % (n, where))
        trashed = set()
        for n, d in self.drivers.items():
            trashed |= {v[1] for v in walk(os.path.join(d.top, "data", "Trash")).values() if v[0] == "f"}
        versions = self.service.live_versions()
        for (side, path), digest in sorted(self.last_write.items()):
            # Kept when it stands at a path (or in a conflicting copy), in a
            # Trash, or as a version of a file the server still has; a
            # version of a removed server file only is lost to the user.
            if digest in everywhere or digest in trashed or digest in versions:
                continue
            where = hidden.get(digest)
            if not where and self.service.has_blob(digest):
                where = "only in a version of a removed server file"
            failures.append("lost update: the last content %s wrote to %s (%s) is nowhere%s"
                            % (side, path, digest[:12], " (%s)" % where if where else ""))
        # 3. nothing outside touched, no temporaries
        if walk(os.path.join(self.top, "outside")) != self.outside:
            failures.append("the folder beside the sync folders changed")
        for n, d in self.drivers.items():
            extra = sorted(set(os.listdir(d.top)) - {"sync", "data", "cache", "state", "config", "home", "run",
                                                      "stderr.txt", "keep.txt"})
            if extra:
                failures.append("%s: new entries beside the sync folder: %s" % (n, extra))
            with open(os.path.join(d.top, "keep.txt"), "rb") as f:
                if f.read() != b"beside the sync folder\n":
                    failures.append("%s: file beside the sync folder changed" % n)
            temps = [p for p in trees[n] if is_temporary(os.path.basename(p))]
            if temps:
                failures.append("%s: temporaries left in the sync folder: %s" % (n, temps[:8]))
            odd = [p for p, v in trees[n].items() if v[0] in ("l", "?")]
            if odd:
                failures.append("%s: unreadable entries or links in the sync folder: %s" % (n, odd[:8]))

    def idempotence(self, failures, secs):
        seq = self.max_seq()
        before = self.snapshot_state()
        dumps_before = self.snapshot_dumps()
        trees = self.fingerprint()
        time.sleep(secs)  # the interval being measured, not a wait for an event
        work = [q for q in self.service.requests(seq) if is_transfer(q)]
        if work:
            failures.append("idempotence: %d requests doing work in a quiet interval: %s"
                            % (len(work), ["%s %s" % (q["method"], q["target"]) for q in work[:6]]))
        after = self.snapshot_state()
        changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p)
                         and not p.endswith(".log"))
        if changed:
            text = "engine data written in a quiet interval: %s" % [os.path.relpath(p, self.top)
                                                                   for p in changed[:6]]
            # The remote change detector saves its feed positions after
            # every poll even when they did not move: a write with nothing
            # new. Only a change of what the snapshot holds fails the run,
            # unless the writes themselves are asked to fail it.
            if self.args.strict_idle:
                failures.append("idempotence: " + text)
            else:
                self.notes.append(text)
        if dumps_before != self.snapshot_dumps():
            failures.append("idempotence: snapshot content changed in a quiet interval")
        if self.fingerprint() != trees:
            failures.append("idempotence: trees changed in a quiet interval")

    def notifications(self):
        out = []
        for n, d in self.drivers.items():
            with d.lock:
                out += ["%s: %s" % (n, l) for l in d.lines]
        return out

    def main(self):
        args = self.args
        self.t0 = now()
        ops = load_ops(args.ops_file) if args.ops_file else Generator(
            args.seed, args.ops, args.mode, args.exclude).generate()
        failures = []
        os.makedirs(os.path.join(self.top, "outside", "sub"))
        with open(os.path.join(self.top, "outside", "sub", "other.txt"), "wb") as f:
            f.write(b"not synchronised\n")
        self.outside = walk(os.path.join(self.top, "outside"))
        for d in self.drivers.values():
            with open(os.path.join(d.top, "keep.txt"), "wb") as f:
                f.write(b"beside the sync folder\n")
        try:
            self.service.start()
            modes = service_modes(args)
            if modes:
                code, answer = self.service.admin("set-config", **modes)
                if code != 200:
                    raise RunFailure("service modes %s: %d %s" % (modes, code, answer))
                self.note("service modes: %s" % ",".join("%s=%s" % kv for kv in sorted(modes.items())))
            for d in self.drivers.values():
                d.start()
            # Let both engines make their first pass over empty folders.
            if not self.quiesce(2.0, 60):
                failures.append("engines did not settle after start")
            for op in ops:
                self.apply(op)
                if args.settle and op["op"] != "fault":
                    # One operation at a time: the randomness is in what is
                    # done, not in how it interleaves with the engines.
                    if not self.quiesce(args.settle, args.timeout, clear_faults=False):
                        failures.append("no quiescence after %s" % describe(op))
                        break
                for n, d in self.drivers.items():
                    if not d.running() and not d.held:
                        failures.append("driver %s exited by itself (status %s)" % (n, d.proc.returncode))
                        d.start()
            for d in self.drivers.values():
                if d.held:
                    d.held = False
                    d.start()
            self.note("sequence done: %d applied, %d skipped" % (self.applied, self.skipped))
            if not self.quiesce(args.quiet, args.timeout):
                failures.append("no quiescence within %d s" % args.timeout)
            self.check(failures)
            if not failures:
                self.idempotence(failures, args.idle)
            for n, d in self.drivers.items():
                rc = d.stop()
                if rc != 0:
                    failures.append("driver %s did not stop cleanly: %s" % (n, rc))
        except Exception as e:  # the harness itself failed: report it as a failure of the seed
            failures.append("harness: %s: %s" % (type(e).__name__, e))
        finally:
            for d in self.drivers.values():
                if d.running():
                    d.kill()
            self.service.stop()
        crashes = [n for n, d in self.drivers.items()
                   if any(isinstance(x, int) and x < 0 and x != -signal.SIGKILL for x in d.exits)]
        for n in crashes:
            failures.append("driver %s died of a signal: %s" % (n, self.drivers[n].exits))
        return failures, ops


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--service", required=True, help="the lmr-test-service program")
    p.add_argument("--driver", required=True, help="the lumora-engine-driver program")
    p.add_argument("--seed", type=int, action="append", required=True, help="seed (may be repeated)")
    p.add_argument("--ops", type=int, default=25, help="operations per run")
    p.add_argument("--mode", choices=["twoway", "local"], default="twoway")
    p.add_argument("--exclude", default="", type=lambda t: [x for x in t.split(",") if x],
                   help="comma list of operation kinds to leave out (and nfd: no names in NFD)")
    p.add_argument("--ops-file", help="play the operations of this JSON file instead of drawing them")
    p.add_argument("--service-modes", default="auto",
                   help="the test service's modes: auto (drawn from the seed for a share of the seeds; none "
                        "with --ops-file), none, or a comma list such as idShape=token,pruneFeed=1")
    p.add_argument("--settle", type=float, default=0.0,
                   help="after each operation wait until this many seconds pass quietly (0: do not wait)")
    p.add_argument("--quiet", type=float, default=5.0, help="seconds without activity that count as quiet")
    p.add_argument("--idle", type=float, default=5.0, help="length of the idempotence interval")
    p.add_argument("--timeout", type=float, default=120.0, help="longest wait for quiescence")
    p.add_argument("--work", default=None, help="folder for the runs' folders (default: system temp)")
    p.add_argument("--strict-idle", action="store_true",
                   help="a snapshot file written in the quiet interval fails the run even when its content stays")
    p.add_argument("--keep", action="store_true", help="keep the run's folder even when it passes")
    p.add_argument("--log-level", default="INFO", help="engine log level")
    p.add_argument("--verbose", "-v", action="store_true")
    p.add_argument("--print-ops", action="store_true", help="print the operations of the seed and exit")
    args = p.parse_args()
    bad = 0
    seeds = args.seed
    for seed in seeds:
        args.seed = seed
        if args.print_ops:
            for op in (load_ops(args.ops_file) if args.ops_file else
                       Generator(seed, args.ops, args.mode, args.exclude).generate()):
                print(describe(op))
            continue
        run = Run(args)
        started = now()
        failures, ops = run.main()
        took = now() - started
        repro = " ".join(shlex.quote(x) for x in [
            sys.executable, os.path.abspath(__file__), "--service", args.service, "--driver", args.driver,
            "--seed", str(seed), "--ops", str(args.ops), "--mode", args.mode, "--keep", "-v"]
            + (["--exclude", ",".join(args.exclude)] if args.exclude else [])
            + (["--settle", str(args.settle)] if args.settle else [])
            + (["--ops-file", os.path.abspath(args.ops_file)] if args.ops_file else [])
            + (["--service-modes", args.service_modes] if args.service_modes != "auto" else []))
        if failures:
            bad += 1
            print("SEED %d FAILED (%s, %.1f s, %d ops applied, %d skipped); folder %s" % (
                seed, args.mode, took, run.applied, run.skipped, run.top), flush=True)
            for f in failures:
                print("  " + f)
            print("  operations:")
            for line in run.log_lines:
                print("    " + line)
            notes = run.notifications()
            if notes:
                print("  notifications (last 40):")
                for line in notes[-40:]:
                    print("    " + line)
            for n in run.notes:
                print("  note: " + n)
            print("  reproduce: " + repro, flush=True)
        else:
            print("SEED %d ok (%s, %.1f s, %d ops applied, %d skipped)%s" % (
                seed, args.mode, took, run.applied, run.skipped,
                "; " + "; ".join(run.notes) if run.notes else ""), flush=True)
            if not args.keep:
                shutil.rmtree(run.top, ignore_errors=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
