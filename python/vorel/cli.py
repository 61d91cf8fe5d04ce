"""`python3 -m vorel`: send files to another machine by ticket, receive them, show a node's id.

    python3 -m vorel send PATH...          serve files or folders until received; prints one ticket
    python3 -m vorel receive TICKET [DIR]  download what the ticket names into DIR
    python3 -m vorel id DIR                the id and addresses of a persistent node's directory
    python3 -m vorel relay ARGS...         run the relay server (vorel-relay)

Peers that cannot reach each other directly meet through the relays named in VOREL_RELAY_URLS.
"""

import argparse
import asyncio
import os
import pathlib
import shutil
import signal
import sys
import time

from vorel import _vorel

RECEIVE_STORE = ".vorel-receive"  # under DIR: what was verified, so that a new run resumes
NODE_KEY = "node.key"  # in a node directory: its secret key, mode 0600
# A receiver that has everything connects to the sender under this protocol to say so.
RECEIVED_ALPN = b"vorel-cli/received/1"
RECEIVED_NOTICE_SECONDS = 5


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["relay"]:  # every argument after it is the relay server's, --help included
        return run_relay(argv[1:])
    parser = argparse.ArgumentParser(prog="python3 -m vorel", description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)

    send = commands.add_parser("send", help="serve files or folders and print their ticket",
                               description="Add files or folders, print one ticket for them "
                               "all, and serve them until a receiver has everything (or, with "
                               "--keep, until interrupted with Ctrl-C).")
    send.add_argument("paths", nargs="+", metavar="PATH", help="a file or a folder")
    send.add_argument("--keep", action="store_true",
                      help="go on serving after a receiver has everything")

    receive = commands.add_parser("receive", help="download what a ticket names",
                                  description="Download and verify what a ticket names into "
                                  "DIR. An interrupted run resumes where it stopped.")
    receive.add_argument("ticket", help="the ticket `send` printed")
    receive.add_argument("dir", nargs="?", default=".", help="where to write (default: here)")
    receive.add_argument("--output", metavar="NAME",
                         help="the name in DIR for a single file (default: its hash)")

    ident = commands.add_parser("id", help="the id and addresses of a node directory",
                                description="Print the node id and addresses of a persistent "
                                "node's directory; its key is kept there (node.key, readable "
                                "by its owner only), made on first use.")
    ident.add_argument("dir", help="the node's data directory")

    relay = commands.add_parser("relay", help="run the relay server", add_help=False,
                                description="Run vorel-relay with the arguments given.")
    relay.add_argument("args", nargs=argparse.REMAINDER)

    options = parser.parse_args(argv)
    try:
        return asyncio.run({"send": sending, "receive": receiving, "id": identify}[
            options.command](options))
    except KeyboardInterrupt:
        return 130
    except (_vorel.MeshError, ValueError, OSError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2


def collection_entries(paths):
    """(name, path) of every file under `paths`, names relative to each argument's parent."""
    entries = []
    for given in map(pathlib.Path, paths):
        if given.is_dir():
            for file in sorted(p for p in given.rglob("*") if p.is_file()):
                entries.append((file.relative_to(given.parent).as_posix(), str(file)))
        elif given.is_file():
            entries.append((given.name, str(given)))
        else:
            raise ValueError(f"{given}: no such file or folder")
    return entries


async def sending(options):
    node = await _vorel.MeshNode.memory_with_alpns(
        [RECEIVED_ALPN], _vorel.EndpointConfig([RECEIVED_ALPN], enable_monitoring=True))
    blobs = _vorel.blobs_client(node)
    try:
        paths = [pathlib.Path(p) for p in options.paths]
        if len(paths) == 1 and paths[0].is_file():
            bar = ProgressLine("adding")
            try:
                ticket = blobs.create_ticket(await blobs.add_path(str(paths[0]), progress=bar))
            finally:
                bar.end()
            size = paths[0].stat().st_size
        else:
            entries = collection_entries(options.paths)
            ticket = blobs.create_collection_ticket(await blobs.add_files_as_collection(entries))
            size = sum(os.path.getsize(path) for _, path in entries)
        print(ticket, flush=True)
        print(f"serving {size} bytes; receive with: python3 -m vorel receive {ticket}",
              file=sys.stderr, flush=True)
        await serve(node, options.keep, size)
    finally:
        await node.close()


async def serve(node, keep, size):
    """Says who connects and how much each was sent of `size` bytes, until a receiver says it
    has everything (with `keep`: until Ctrl-C)."""
    client = _vorel.net_client(node)
    seen = {}
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGINT, stop.set)
    notices = asyncio.ensure_future(receivers(node, stop, keep, seen, size))
    try:
        await show_peers(client, seen, stop, size)
    finally:
        notices.cancel()


async def receivers(node, stop, keep, bars, size):
    while True:
        alpn, conn = await node.accept_vorel()
        if alpn != RECEIVED_ALPN:
            continue
        bar = bars.get(conn.remote_id())
        if bar is not None:
            bar(size, size)
            bar.end()
        print(f"peer {conn.remote_id()[:10]} has received everything", file=sys.stderr, flush=True)
        conn.close(0, b"thanks")
        if not keep:
            stop.set()
            return


async def show_peers(client, seen, stop, size):
    """Once a second: who connected, and a bar of what each connected peer was sent (the bytes
    on the wire, so a little over the files' size at the end)."""
    while not stop.is_set():
        for info in client.remote_info_list():
            if info.is_connected and info.node_id not in seen:
                seen[info.node_id] = ProgressLine(f"sending to {info.node_id[:10]}")
                print(f"peer {info.node_id[:10]} connected ({info.connection_type})",
                      file=sys.stderr, flush=True)
            if info.is_connected and size:
                seen[info.node_id](min(info.bytes_sent, size), size)
        try:
            await asyncio.wait_for(stop.wait(), 1.0)
        except asyncio.TimeoutError:
            pass


class ProgressLine:
    """A one-line progress bar on stderr: done and total, the rate, and the time left. Redrawn
    in place on a terminal; elsewhere a line at most every few seconds."""

    def __init__(self, label, stream=sys.stderr):
        self.label, self.stream = label, stream
        self.first = None  # (time, done) of the first report: the rate counts from there
        self.printed = 0.0
        self.tty = stream.isatty()

    def __call__(self, done, total):
        now = time.monotonic()
        if self.first is None:
            self.first = (now, done)
        if not self.tty and now - self.printed < 5 and done != total:
            return
        self.printed = now
        since, base = self.first
        rate = (done - base) / (now - since) if now > since else 0.0
        if total:
            eta = f"{(total - done) / rate:4.0f} s" if rate else "   ? s"
            width = 30
            filled = int(width * done / total)
            text = (f"{self.label} [{'#' * filled}{'.' * (width - filled)}] "
                    f"{100 * done / total:5.1f}% {mib(done)}/{mib(total)} {mib(rate)}/s "
                    f"ETA {eta}")
        else:
            text = f"{self.label} {mib(done)} {mib(rate)}/s"
        self.stream.write(("\r" + text) if self.tty else text + "\n")
        self.stream.flush()

    def end(self):
        if self.tty and self.printed:
            self.stream.write("\n")
            self.stream.flush()


def mib(count):
    return f"{count / (1 << 20):.1f} MiB"


async def receiving(options):
    target_dir = pathlib.Path(options.dir)
    target_dir.mkdir(parents=True, exist_ok=True)
    store = target_dir / RECEIVE_STORE
    # Monitoring keeps the list of peers met, the sender among them (see tell_sender).
    node = await _vorel.MeshNode.persistent_with_alpns(
        str(store), [], _vorel.EndpointConfig([], enable_monitoring=True))
    try:
        blobs = _vorel.blobs_client(node)
        target = target_dir / options.output if options.output else target_dir
        before = folder_size(target_dir, store)
        started = time.monotonic()
        bar = ProgressLine("receiving")
        try:
            await blobs.download_to_path(options.ticket, str(target), progress=bar)
        finally:
            bar.end()
        seconds = time.monotonic() - started
        size = folder_size(target_dir, store) - before
        print(f"received {size} bytes in {seconds:.1f} s into {target}", file=sys.stderr)
        await tell_sender(_vorel.net_client(node))
    finally:
        await node.close()
    shutil.rmtree(store, ignore_errors=True)  # complete: nothing left to resume
    return 0


async def tell_sender(client):
    """Tells the peers the download came from that it is done, so that `send` can stop. A
    sender that cannot be told in time keeps serving: nothing is lost either way."""
    for info in client.remote_info_list():
        try:
            conn = await asyncio.wait_for(client.connect(info.node_id, RECEIVED_ALPN),
                                          RECEIVED_NOTICE_SECONDS)
            await asyncio.wait_for(conn.closed(), RECEIVED_NOTICE_SECONDS)
        except (asyncio.TimeoutError, _vorel.MeshError):
            pass


def folder_size(folder, skipped):
    return sum(p.stat().st_size for p in folder.rglob("*")
               if p.is_file() and skipped not in p.parents)


def node_key(directory):
    """The node's secret key, kept in `directory` (readable by its owner only) so that the node
    has the same id every time; made on first use."""
    directory = pathlib.Path(directory)
    directory.mkdir(mode=0o700, parents=True, exist_ok=True)
    path = directory / NODE_KEY
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:
        key = path.read_bytes()
        if len(key) != 32:
            raise ValueError(f"{path}: not a node key (expected 32 bytes, found {len(key)})")
        return key
    key = os.urandom(32)
    with os.fdopen(fd, "wb") as out:
        out.write(key)
        out.flush()
        os.fsync(out.fileno())
    return key


async def identify(options):
    config = _vorel.EndpointConfig([], relay_mode="disabled", secret_key=node_key(options.dir))
    node = await _vorel.MeshNode.persistent_with_alpns(options.dir, [], config)
    try:
        addr = node.node_addr_info()
        print(f"id {addr.endpoint_id}")
        for direct in addr.direct_addresses:
            print(f"address {direct}")
    finally:
        await node.close()
    return 0


def run_relay(args):
    binary = shutil.which("vorel-relay")
    if binary is None:  # a build tree: build/python/vorel -> build/relay/vorel-relay
        built = pathlib.Path(__file__).resolve().parents[2] / "relay" / "vorel-relay"
        binary = str(built) if built.exists() else None
    if binary is None:
        print("error: the relay server vorel-relay is neither on PATH nor built here",
              file=sys.stderr)
        return 2
    os.execv(binary, [binary, *args])
