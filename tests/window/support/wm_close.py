#!/usr/bin/python3
"""Closes a top-level window as a window manager would: sends WM_DELETE_WINDOW.

Usage: wm_close.py TITLE   (the display comes from $DISPLAY)
Exit status 0 when a window with that title (and WM_DELETE_WINDOW in its protocols) was found.
"""
import sys

from Xlib import X, display, protocol


def main():
    title = sys.argv[1]
    d = display.Display()
    root = d.screen().root
    wm_protocols = d.intern_atom("WM_PROTOCOLS")
    wm_delete = d.intern_atom("WM_DELETE_WINDOW")
    net_wm_name = d.intern_atom("_NET_WM_NAME")
    utf8 = d.intern_atom("UTF8_STRING")

    def name_of(w):
        try:
            p = w.get_full_property(net_wm_name, utf8)
            if p is not None:
                v = p.value
                return v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v)
            n = w.get_wm_name()
            return n.decode("latin-1") if isinstance(n, bytes) else n
        except Exception:
            return None

    def walk(w):
        yield w
        try:
            children = w.query_tree().children
        except Exception:
            children = []
        for c in children:
            yield from walk(c)

    for w in walk(root):
        if name_of(w) != title:
            continue
        try:
            protocols = w.get_wm_protocols() or []
        except Exception:
            protocols = []
        if wm_delete not in protocols:
            continue
        ev = protocol.event.ClientMessage(window=w, client_type=wm_protocols,
                                          data=(32, [wm_delete, X.CurrentTime, 0, 0, 0]))
        w.send_event(ev, event_mask=X.NoEventMask)
        d.flush()
        d.sync()
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
