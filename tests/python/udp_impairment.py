"""A UDP proxy between one client and one server that loses, delays, reorders and duplicates
datagrams, each direction on its own.

Every decision comes from a `random.Random` seeded from the proxy's seed, which is printed so
that a failing run can be replayed with the same decisions (the timing of the peers still
varies from run to run).
"""

import dataclasses
import heapq
import itertools
import random
import selectors
import socket
import threading
import time


@dataclasses.dataclass(frozen=True)
class Impairment:
    """What happens to the datagrams of one direction. Probabilities are per datagram; times
    are in seconds."""

    loss: float = 0.0
    delay: float = 0.0
    jitter: float = 0.0  # added to `delay`, uniform in [0, jitter]
    reorder: float = 0.0  # chance that a datagram is held back and sent after the next one
    duplicate: float = 0.0

    def __str__(self):
        fields = dataclasses.fields(self)
        return ",".join(f"{f.name}={getattr(self, f.name)}" for f in fields
                        if getattr(self, f.name) != f.default) or "clean"


TO_SERVER, TO_CLIENT = 0, 1


class Direction:
    """The decisions and the held-back datagram of one direction."""

    def __init__(self, impairment, rng, hold_limit):
        self.impairment = impairment
        self.rng = rng
        self.hold_limit = hold_limit
        self.held = None  # (datagram, time by which it goes out even if nothing follows it)

    def due_times(self, now):
        """When the copies of a datagram arriving now go out; empty when it is lost."""
        spec, rng = self.impairment, self.rng
        if rng.random() < spec.loss:
            return []
        copies = 2 if rng.random() < spec.duplicate else 1
        return [now + spec.delay + rng.uniform(0.0, spec.jitter) for _ in range(copies)]

    def wants_to_hold(self):
        return self.held is None and self.rng.random() < self.impairment.reorder


class ImpairmentProxy:
    """Listens on 127.0.0.1 at `port` and sends what arrives there to `server`; replies go to
    whoever sent there last (the client). Runs in its own thread so that a busy event loop in the
    test does not add to the delays. Use as a context manager, or call `start` and `stop`."""

    def __init__(self, server, to_server=Impairment(), to_client=None, seed=None):
        self.seed = random.randrange(2**32) if seed is None else seed
        print(f"udp impairment seed={self.seed} to_server={to_server} "
              f"to_client={to_client or to_server}", flush=True)
        hold_limit = 0.05  # a held datagram is not kept for ever when traffic pauses
        self.directions = [
            Direction(to_server, random.Random(f"{self.seed}/to_server"), hold_limit),
            Direction(to_client or to_server, random.Random(f"{self.seed}/to_client"), hold_limit),
        ]
        self.server = server
        self.client = None
        self.listener = self._socket()
        self.upstream = self._socket()
        self.port = self.listener.getsockname()[1]
        self.queue = []  # (due time, order, direction, datagram)
        self.order = itertools.count()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, name="udp-impairment", daemon=True)

    @staticmethod
    def _socket():
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Bursts from a fast sender would otherwise overflow the default buffer and add losses
        # nobody asked for (the kernel caps this at its own maximum).
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sock.bind(("127.0.0.1", 0))
        sock.setblocking(False)
        return sock

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()
        self.upstream.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _run(self):
        selector = selectors.DefaultSelector()
        selector.register(self.listener, selectors.EVENT_READ, TO_SERVER)
        selector.register(self.upstream, selectors.EVENT_READ, TO_CLIENT)
        while not self.stopping.is_set():
            now = time.monotonic()
            self._release_held(now)
            self._send_due(now)
            for key, _ in selector.select(self._wait(now)):
                self._receive(key.fileobj, key.data)
        selector.close()

    def _wait(self, now):
        """How long the loop may sleep: until the next datagram is due, and never so long that
        a stop goes unnoticed."""
        deadlines = [self.queue[0][0]] if self.queue else []
        deadlines += [d.held[1] for d in self.directions if d.held]
        return max(0.0, min(deadlines + [now + 0.05]) - now)

    def _receive(self, sock, direction):
        while True:
            try:
                datagram, source = sock.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:  # an ICMP error for an earlier send, e.g. the server is gone
                continue
            if direction == TO_SERVER:
                self.client = source
            self._accept(direction, datagram, time.monotonic())

    def _accept(self, direction, datagram, now):
        state = self.directions[direction]
        due = state.due_times(now)
        if not due:
            return
        if state.wants_to_hold():
            state.held = (datagram, now + state.hold_limit)
            return
        for when in due:
            self._schedule(when, direction, datagram)
        if state.held:
            # Same due time, later order: it leaves just after the datagram that overtook it.
            self._schedule(max(due), direction, state.held[0])
            state.held = None

    def _release_held(self, now):
        for direction, state in enumerate(self.directions):
            if state.held and state.held[1] <= now:
                self._schedule(now + state.impairment.delay, direction, state.held[0])
                state.held = None

    def _schedule(self, when, direction, datagram):
        heapq.heappush(self.queue, (when, next(self.order), direction, datagram))

    def _send_due(self, now):
        while self.queue and self.queue[0][0] <= now:
            _, _, direction, datagram = heapq.heappop(self.queue)
            try:
                if direction == TO_SERVER:
                    self.upstream.sendto(datagram, self.server)
                elif self.client is not None:
                    self.listener.sendto(datagram, self.client)
            except OSError:  # a full buffer or a vanished peer: the datagram is lost
                pass
