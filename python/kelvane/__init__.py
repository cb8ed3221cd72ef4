"""kelvane: timestamped samples from the kelvane store, as numpy arrays.

Two editions, one API:

* ``kelvane`` (this module) reads and writes the real module's nodes
  (``/dev/kelvaneN``) through libkelvane-client;
* ``kelvane.host`` runs the user-space edition's store inside this
  process (``kelvane.host.load()`` first), through libkelvane-client-host.

A short session::

    import kelvane
    with kelvane.open(0) as node:                       # /dev/kelvane0
        with node.subscribe("imu", fields="f32 x, f32 y, u16 status") as imu:
            window = imu.window(kelvane.LATEST, before=4096)
            # numpy structured array: window["timestamp"], window["x"], ...
            print(imu.lost(), "lost")

Samples are numpy records: a ``timestamp`` column (float64 seconds) and
the payload's fields as the field list (kelvanectl's ``--format``) names
them, or ``data`` (the raw bytes) without one. Errors are ``kelvane.Error``
(an OSError) with the library's errno; see ``kelvane._errors``.
"""
from typing import Union

from . import _node
from ._api import CLOSEST, LATEST, NEXT, OLDEST, Mode, bind
from ._errors import (Closed, Error, Exists, InvalidArgument, NameTooLong,
                      NotFound, NotReady, PermissionDenied, TimedOut)

bind(_node)

Node = _node.Node
Cache = _node.Cache
Subscription = _node.Subscription
CacheInfo = _node.CacheInfo
NAME_MAX = _node.NAME_MAX
dtype = _node.dtype


def open(node: Union[int, str] = 0) -> Node:
    """Opens a channel's node: a channel number (``/dev/kelvane<N>``) or a
    path. Raises NotFound without the node, PermissionDenied without
    access."""
    if isinstance(node, int):
        if node < 0:
            raise InvalidArgument(22, f"channel {node}: must be >= 0")
        node = f"/dev/kelvane{node}"
    return Node(node)


__all__ = [
    "open", "Node", "Cache", "Subscription", "CacheInfo", "Mode", "OLDEST",
    "LATEST", "NEXT", "CLOSEST", "NAME_MAX", "dtype", "Error",
    "InvalidArgument", "NotFound", "Exists", "NotReady", "PermissionDenied",
    "TimedOut", "NameTooLong", "Closed",
]
