#!/usr/bin/env python3
"""Checks that every source file of the proxy includes only headers of its
own layer or of the layers below it, so that calls go downwards only."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Each layer and the layers it may include (besides itself, Base and XToolkit).
BELOW = {
    "Proxy/wire": [],
    "Proxy/config": ["Proxy/wire"],
    "Proxy/model": ["Proxy/config", "Proxy/wire"],
    "Proxy/connections": ["Proxy/model", "Proxy/config", "Proxy/wire"],
    "Proxy/access": ["Proxy/connections", "Proxy/model", "Proxy/config", "Proxy/wire"],
    "Xext": ["Proxy/connections", "Proxy/model", "Proxy/config", "Proxy/wire"],
    "Proxy/requests": ["Xext", "Proxy/access", "Proxy/connections", "Proxy/model", "Proxy/config", "Proxy/wire"],
    "Proxy/process": ["Proxy/requests", "Xext", "Proxy/access", "Proxy/connections",
                      "Proxy/model", "Proxy/config", "Proxy/wire"],
    "XToolkit": ["Base"],
    "Base": [],
}
FREE = ("Base", "XToolkit")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path):
    for layer in sorted(BELOW, key=len, reverse=True):
        if path.startswith(layer + "/"):
            return layer
    return None


def violations():
    found = []
    for top in ("Base", "XToolkit", "Proxy", "Xext"):
        for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
            for name in names:
                if not name.endswith((".h", ".cpp", ".c")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, ROOT)
                layer = layer_of(rel)
                if layer is None:
                    found.append(f"{rel}: not in any layer")
                    continue
                allowed = [layer] + BELOW[layer]
                if layer not in FREE:
                    allowed += list(FREE)
                elif layer == "XToolkit":
                    allowed.append("Base")
                with open(full, encoding="utf-8", errors="replace") as f:
                    for target in INCLUDE.findall(f.read()):
                        tl = layer_of(target)
                        if tl is None and "/" not in target:
                            continue  # generated or local header
                        if tl not in allowed:
                            found.append(f"{rel} ({layer}) includes {target} ({tl})")
    return found


if __name__ == "__main__":
    bad = violations()
    for line in bad:
        print(line)
    sys.exit(1 if bad else 0)
