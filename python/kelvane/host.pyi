from typing import Union

from . import (CLOSEST as CLOSEST, LATEST as LATEST, NAME_MAX as NAME_MAX,
               NEXT as NEXT, OLDEST as OLDEST, Cache as Cache,
               CacheInfo as CacheInfo, Mode as Mode, Node as Node,
               Subscription as Subscription, dtype as dtype)


def load(nbr_channels: int = 1) -> None:
    """Loads the in-process store with that many channels."""
def unload() -> None:
    """Unloads it (NotReady/Error EBUSY while a node is open)."""
def log() -> str:
    """The kernel-log text printed since the last call (dump output)."""
def open(node: Union[int, str] = 0) -> Node: ...
