#!/usr/bin/env python3
"""Checks that the tree keeps its layering and that the README's Layout names every folder.

- Layering: `platform/` includes nothing of `core/`, `relay/` or `bindings/`; `relay/` nothing of
  `core/` or `bindings/`; `core/` nothing of `bindings/` or `relay/`, and never Python.h. Inside
  `core/src`, a folder (each folder of `lib` counts as one, as it is a library of its own)
  includes only folders at or below its own rank in CORE_ORDER, the order in which
  `core/CMakeLists.txt` builds them, and the folders' include graph has no cycle.
- Layout: every folder of `bindings/python`, `core/src`, `core/src/lib` and `platform`, and every
  top-level folder, is named in backquotes in the README's Layout section.

Reads the files git tracks; prints each finding and exits 1 when there is one.
"""

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
SOURCE = (".h", ".hpp", ".cpp", ".c")
FORBIDDEN = {  # folder -> folders it must not include from
    "platform": ("core/", "relay/", "bindings/"),
    "relay": ("core/", "bindings/"),
    "core": ("bindings/", "relay/"),
}
# The core/src folders from the bottom up; a folder may include only from its own rank or lower.
CORE_ORDER = [
    {"framing", "canonical", "contract", "json", "fory", "signing", "ticket", "hpke_envelope",
     "namespace"},
    {"pool", "tunnel_state"},
    {"lib/endpoint", "lib/monitor", "lib/stream"},
    {"lib/admission", "lib/connection"},
    {"lib/exchange", "lib/router", "tunnel"},
    {"lib/blob_service", "lib/gossip_service"},
    {"lib/docs_service"},
    {"lib/node"},
    {"reactor"},
]
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)


def tracked_files():
    out = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True)
    return [pathlib.PurePosixPath(line) for line in out.stdout.splitlines() if line]


def core_rank(folder):
    for rank, names in enumerate(CORE_ORDER):
        if folder in names:
            return rank
    return None


def core_folder(path_text):
    """The CORE_ORDER name of a path under core/src: `lib/<folder>` inside lib, else the folder."""
    parts = path_text.split("/")
    return "/".join(parts[2:4]) if parts[2] == "lib" else parts[2]


def cycle_findings(edges):
    """One finding per folder that can reach itself through the include graph."""
    findings = []
    for start in sorted(edges):
        seen, todo = set(), list(edges[start])
        while todo:
            folder = todo.pop()
            if folder == start:
                findings.append(f"core/src/{start}: its includes lead back to itself (a cycle)")
                break
            if folder not in seen:
                seen.add(folder)
                todo.extend(edges.get(folder, ()))
    return findings


def include_findings(files):
    findings = []
    edges = {}
    for path in files:
        if path.suffix not in SOURCE or path.parts[0] not in FORBIDDEN:
            continue
        text = (ROOT / path).read_text(errors="replace")
        for target in INCLUDE.findall(text):
            if target.startswith(FORBIDDEN[path.parts[0]]) or (
                    path.parts[0] == "core" and target == "Python.h"):
                findings.append(f"{path}: includes {target}, which is above it")
            elif path.parts[:2] == ("core", "src") and target.startswith("core/src/"):
                ours, theirs = core_folder(str(path)), core_folder(target)
                own, their_rank = core_rank(ours), core_rank(theirs)
                if own is None or their_rank is None:
                    findings.append(f"{path}: core/src folder missing from the checker's order")
                elif their_rank > own:
                    findings.append(f"{path}: includes {target}, which is above it")
                if ours != theirs:
                    edges.setdefault(ours, set()).add(theirs)
    return findings + cycle_findings(edges)


def layout_findings(files):
    readme = (ROOT / "README.md").read_text()
    section = readme.split("## Layout", 1)[1] if "## Layout" in readme else ""
    named = set(re.findall(r"`([^`]+)`", section))
    named_parts = {part for name in named for part in name.strip("/").split("/")}
    folders = set()
    for path in files:
        parts = path.parts
        if len(parts) > 1:
            folders.add(parts[:1])
        for prefix in (("bindings", "python"), ("core", "src"), ("core", "src", "lib"),
                       ("platform",)):
            if parts[:len(prefix)] == prefix and len(parts) > len(prefix) + 1:
                folders.add(parts[:len(prefix) + 1])
    hidden = {(".ci",), (".github",)}
    return [f"README Layout does not name {'/'.join(folder)}/"
            for folder in sorted(folders - hidden) if folder[-1] not in named_parts]


def main():
    files = tracked_files()
    findings = include_findings(files) + layout_findings(files)
    for finding in findings:
        print(finding)
    if findings:
        return 1
    print(f"layout: {len(files)} files, no upward include, every folder in the README")
    return 0


if __name__ == "__main__":
    sys.exit(main())
