#!/usr/bin/env python3
"""Checks the layers of the proxy: every source file includes only headers of
its own layer or of the layers it calls, directly or through the layers
between, and the libraries of CMakeLists.txt are linked along the same
arrows, so that calls go downwards only."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Each layer folder and the layers it calls directly.
CALLS = {
    "Base": [],
    "XToolkit": ["Base"],
    "Proxy/wire": ["XToolkit"],
    "Proxy/config": ["XToolkit"],
    "Proxy/model": ["Proxy/config", "Proxy/wire"],
    "Proxy/connections": ["Proxy/model"],
    "Proxy/registry": ["Proxy/model"],
    "Proxy/access": ["Proxy/connections"],
    "Proxy/requests": ["Proxy/registry", "Proxy/connections"],
    "Multimedia": ["XToolkit"],
    "Xext": ["Proxy/registry", "Proxy/connections", "Multimedia"],
    "Proxy/process": ["Proxy/access", "Proxy/requests", "Xext"],
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LAYER_LINE = re.compile(r"^zelvo_layer\((\w+)\s+([^\s)]+)([^)]*)\)", re.M)


def below(layer):
    """Every layer `layer` may reach: the ones it calls and theirs."""
    seen = []
    stack = list(CALLS[layer])
    while stack:
        other = stack.pop()
        if other not in seen:
            seen.append(other)
            stack.extend(CALLS[other])
    return seen


def layer_of(path):
    for layer in sorted(CALLS, key=len, reverse=True):
        if path.startswith(layer + "/"):
            return layer
    return None


def include_violations(rel, text):
    """What one source file at `rel` includes against the arrows."""
    layer = layer_of(rel)
    if layer is None:
        return [f"{rel}: not in any layer"]
    allowed = [layer] + below(layer)
    found = []
    for target in INCLUDE.findall(text):
        tl = layer_of(target)
        if tl is None and "/" not in target:
            continue  # generated or local header
        if tl not in allowed:
            found.append(f"{rel} ({layer}) includes {target} ({tl})")
    return found


def link_violations(cmake_text):
    """The libraries' CALLS lists against the arrows: one library per layer
    folder, linked to exactly the libraries of the layers it calls."""
    libraries = {}
    calls = {}
    for name, folder, rest in LAYER_LINE.findall(cmake_text):
        words = rest.split()
        listed = []
        if "CALLS" in words:
            for word in words[words.index("CALLS") + 1:]:
                if word.isupper():
                    break
                listed.append(word)
        libraries[folder] = name
        calls[folder] = listed
    found = [f"{folder}: no library" for folder in CALLS if folder not in libraries]
    found += [f"{folder}: a library outside the layers" for folder in libraries
              if folder not in CALLS]
    for folder, listed in calls.items():
        if folder not in CALLS:
            continue
        wanted = sorted(libraries.get(other, other) for other in CALLS[folder])
        if sorted(listed) != wanted:
            found.append(f"{libraries[folder]} links {sorted(listed)}, the layers call {wanted}")
    return found


def violations(root):
    found = []
    for top in ("Base", "XToolkit", "Proxy", "Xext"):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if not name.endswith((".h", ".cpp", ".c")):
                    continue
                full = os.path.join(dirpath, name)
                with open(full, encoding="utf-8", errors="replace") as f:
                    found += include_violations(os.path.relpath(full, root), f.read())
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        found += link_violations(f.read())
    return found


# Includes the check must refuse and let pass, so that a check that passes
# the tree is known to look: (file, included header, refused).
INCLUDE_CASES = [
    ("Proxy/model/window.cpp", "Proxy/connections/serverconnection.h", True),
    ("Proxy/model/window.cpp", "Proxy/wire/xcore.h", False),
    ("Proxy/model/window.cpp", "XToolkit/region.h", False),
    ("Proxy/wire/xcore.cpp", "Proxy/config/settings.h", True),
    ("Proxy/config/parser.cpp", "Proxy/wire/records.h", True),
    ("Proxy/connections/xsetup.cpp", "Proxy/access/auth.h", True),
    ("Proxy/connections/xsetup.cpp", "Proxy/registry/xext.h", True),
    ("Proxy/registry/xext.cpp", "Xext/modules.h", True),
    ("Proxy/registry/xext.cpp", "Proxy/connections/xdispatch.h", True),
    ("Proxy/registry/xext.cpp", "Proxy/model/context.h", False),
    ("Proxy/requests/misc.cpp", "Proxy/registry/xext.h", False),
    ("Proxy/requests/misc.cpp", "Proxy/config/settings.h", False),
    ("Proxy/requests/misc.cpp", "Xext/xtest.h", True),
    ("Proxy/requests/misc.cpp", "Proxy/access/access.h", True),
    ("Proxy/requests/misc.cpp", "Proxy/process/xproxy.h", True),
    ("Xext/xtest.cpp", "Proxy/requests/pointer.h", True),
    ("Xext/xtest.cpp", "Proxy/connections/serverconnection.h", False),
    ("Proxy/access/hosts.cpp", "Proxy/requests/requests.h", True),
    ("Proxy/process/xproxy.cpp", "Xext/modules.h", False),
    ("XToolkit/xconnect.cpp", "Proxy/wire/records.h", True),
    ("Base/buffer.cpp", "XToolkit/misc.h", True),
    ("Proxy/model/window.cpp", "Other/thing.h", True),
]

# Library lists the check must refuse: (what is changed, CMake text).
ARROWS = "\n".join(
    "zelvo_layer(lib_%s %s%s)" % (folder.replace("/", "_"), folder,
                                  " CALLS " + " ".join("lib_" + o.replace("/", "_")
                                                       for o in calls) if calls else "")
    for folder, calls in CALLS.items())
LINK_CASES = [
    ("the arrows as they are", ARROWS, False),
    ("model linked to connections", ARROWS.replace(
        "lib_Proxy_model Proxy/model CALLS", "lib_Proxy_model Proxy/model CALLS lib_Proxy_connections"),
     True),
    ("requests without the registry", ARROWS.replace(
        "lib_Proxy_requests Proxy/requests CALLS lib_Proxy_registry",
        "lib_Proxy_requests Proxy/requests CALLS"), True),
    ("no library for the registry", "\n".join(
        line for line in ARROWS.splitlines() if "Proxy/registry " not in line), True),
    ("a folder outside the layers", ARROWS + "\nzelvo_layer(lib_other Proxy/other)", True),
]


def self_test():
    wrong = []
    for rel, target, refused in INCLUDE_CASES:
        if bool(include_violations(rel, f'#include "{target}"\n')) != refused:
            wrong.append(f"self-test: {rel} including {target} should be "
                         f"{'refused' if refused else 'allowed'}")
    for what, text, refused in LINK_CASES:
        if bool(link_violations(text)) != refused:
            wrong.append(f"self-test: {what} should be {'refused' if refused else 'allowed'}")
    return wrong


if __name__ == "__main__":
    bad = self_test() + violations(sys.argv[1] if len(sys.argv) > 1 else ROOT)
    for line in bad:
        print(line)
    sys.exit(1 if bad else 0)
