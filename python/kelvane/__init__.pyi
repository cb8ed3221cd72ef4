"""Type hints of kelvane (and, re-exported, kelvane.host)."""
import enum
from typing import List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._errors import (Closed as Closed, Error as Error, Exists as Exists,
                      InvalidArgument as InvalidArgument,
                      NameTooLong as NameTooLong, NotFound as NotFound,
                      NotReady as NotReady,
                      PermissionDenied as PermissionDenied,
                      TimedOut as TimedOut)

#: None (0.0), seconds, or (sec, usec)
Stamp = Union[None, float, int, Tuple[int, int]]
#: bytes-like of one entry, a numpy record, or an array of records/samples
Payload = Union[bytes, bytearray, memoryview, np.void, npt.NDArray[np.void]]

NAME_MAX: int


class Mode(enum.IntEnum):
    OLDEST = 0
    LATEST = 1
    NEXT = 2
    CLOSEST = 3


OLDEST: Mode
LATEST: Mode
NEXT: Mode
CLOSEST: Mode


def dtype(fields: str, timestamp: bool = False) -> np.dtype:
    """A field list's numpy dtype (with the float64 'timestamp' column
    first when ``timestamp``)."""


def open(node: Union[int, str] = 0) -> "Node":
    """Opens /dev/kelvane<node> or the path ``node``."""


class CacheInfo:
    idx: int
    name: str
    allocated: bool
    entry_size: int
    max_entries: int
    nbr_entries: int
    nbr_subscribers: int


class Node:
    path: str
    closed: bool
    max_idx: int

    def __init__(self, path: str) -> None: ...
    def __enter__(self) -> "Node": ...
    def __exit__(self, *exc: object) -> None: ...
    def close(self) -> None:
        """Releases the node and every subscription made through it."""
    def fileno(self) -> int:
        """A descriptor that select/poll/asyncio see readable when a
        subscribed cache (notify=True) was written."""
    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits for the node to become readable: True, or False on timeout."""
    async def wait_async(self, timeout: Optional[float] = None) -> bool:
        """wait() for asyncio, through fileno()."""
    def create(self, name: str, entry_size: int, nbr_entries: int,
               fields: Optional[str] = None) -> "Cache":
        """Creates (or finds) a cache of nbr_entries ring slots."""
    def subscribe(self, name: str, notify: bool = True, create: bool = False,
                  fields: Optional[str] = None) -> "Subscription":
        """Subscribes to a cache; ``create`` makes a placeholder."""
    def find(self, name: str) -> Optional[CacheInfo]:
        """The cache of that name, without subscribing; None if none."""
    def info(self, idx: int) -> Optional[CacheInfo]: ...
    def caches(self) -> List[CacheInfo]:
        """Every cache of the channel."""
    def closest(self, subscriptions: Sequence["Subscription"], at: Stamp
                ) -> Tuple[List[Optional[np.void]], List[Optional[int]]]:
        """Each subscription's entry nearest ``at`` and its distance in
        microseconds (None where a cache has nothing)."""
    def wait_until(self, subscriptions: Sequence["Subscription"], at: Stamp,
                   timeout: Optional[float] = None) -> bool:
        """Waits until every cache holds an entry stamped at or after ``at``:
        True, or False on timeout."""
    def dump(self) -> None: ...


class Cache:
    idx: int
    name: str
    node: Node
    entry_size: int
    max_entries: int
    dtype: Optional[np.dtype]
    sample_dtype: Optional[np.dtype]

    def info(self) -> CacheInfo: ...
    def write(self, data: Payload, at: Stamp = None) -> int:
        """Writes one entry per record (bytes: exactly one entry); an array
        of samples writes each at its own timestamp. The subscriber count."""
    def set_notify(self, on: bool) -> None: ...


class Subscription(Cache):
    active: bool
    newer: bool
    last_before: int

    def __enter__(self) -> "Subscription": ...
    def __exit__(self, *exc: object) -> None: ...
    def unsubscribe(self) -> None: ...
    def read(self, mode: int = ..., at: Stamp = None) -> Optional[np.void]:
        """One entry as a sample record, or None when there is nothing to read."""
    def oldest(self) -> Optional[np.void]: ...
    def latest(self) -> Optional[np.void]: ...
    def next(self) -> Optional[np.void]: ...
    def closest(self, at: Stamp) -> Optional[np.void]: ...
    def window(self, mode: int = ..., before: int = 0, after: int = 0,
               at: Stamp = None) -> npt.NDArray[np.void]:
        """Up to ``before`` entries before the anchor and ``after`` from it
        on, as one structured array in time order."""
    def lost(self) -> int:
        """Entries overwritten before this subscription read them, since the
        last call."""
