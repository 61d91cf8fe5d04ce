"""vorel: the native core of a peer-to-peer RPC framework for Python."""

from vorel import _vorel
from vorel._vorel import (
    VERSION,
    BlobNotFound,
    ConnectionError,
    DocNotFound,
    MeshError,
    StreamAcquireError,
    TicketError,
    contract,
)

__version__ = VERSION
