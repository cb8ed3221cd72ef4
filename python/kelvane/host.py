"""The user-space edition: kelvane's store inside this process.

The same classes as ``kelvane`` (Node, Cache, Subscription, CacheInfo),
over the in-process stand-ins for the module and its nodes::

    import kelvane.host as kh
    kh.load(1)                          # as loading the module: one channel
    with kh.open(0) as node:
        temp = node.create("temp", 4, 64, fields="f32 celsius")
        ...
    kh.unload()                         # once every node is closed

``fileno()`` of a node here is an eventfd that a helper thread (started by
the first ``fileno()``) signals whenever the node becomes readable, so
``select``, ``selectors`` and asyncio (``add_reader``, ``wait_async``)
work as on the real nodes; a read, window read, ``closest``, ``wait`` or
``wait_until`` on the node takes the signal back.
"""
from typing import Union

from . import _host
from ._api import CLOSEST, LATEST, NEXT, OLDEST, Mode, bind
from ._errors import InvalidArgument

bind(_host)

Node = _host.Node
Cache = _host.Cache
Subscription = _host.Subscription
CacheInfo = _host.CacheInfo
NAME_MAX = _host.NAME_MAX
dtype = _host.dtype
load = _host.load
unload = _host.unload
log = _host.log


def open(node: Union[int, str] = 0) -> Node:
    """Opens a channel's in-process node by number or by its path
    ("/dev/kelvane0"); the store must be loaded (``load``)."""
    if isinstance(node, int):
        if node < 0:
            raise InvalidArgument(22, f"channel {node}: must be >= 0")
        node = f"/dev/kelvane{node}"
    return Node(node)


__all__ = [
    "load", "unload", "log", "open", "Node", "Cache", "Subscription",
    "CacheInfo", "Mode", "OLDEST", "LATEST", "NEXT", "CLOSEST", "NAME_MAX",
    "dtype",
]
