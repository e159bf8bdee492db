#!/usr/bin/env python3
"""The transport's layers stay as docs/development.md draws them.

The table under "The transport's layers" names each folder of vesk_server/src/,
its files and the folders it may include, each below it in the table. This
fails, naming the file and the line, on a file that includes a folder its row
does not list (an include that runs back up, or across), on a row that lists a
folder not below it, on a folder or a file that the table does not name, and
on a file that the table names and the folder does not have. net.hpp and
the public headers (vesk/...) are every layer's to include.

Usage: layers_check.py REPOSITORY
"""

import pathlib
import re
import sys

HEADING = "### The transport's layers"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_table(page):
    """{folder: (files, allowed folders)} from the table after HEADING."""
    lines = page.read_text(encoding="utf-8").splitlines()
    try:
        start = lines.index(HEADING)
    except ValueError:
        sys.exit(f"{page}: no heading {HEADING!r}")
    rows = {}
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 4 or not cells[0].startswith("`"):
            continue
        folder = cells[0].strip("`").rstrip("/")
        files = {name.strip() for name in cells[2].split(",")}
        allowed = set(re.findall(r"`([a-z_]+)/`", cells[3]))
        rows[folder] = (files, allowed)
    if not rows:
        sys.exit(f"{page}: the table after {HEADING!r} has no rows")
    return rows


def main():
    repo = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    src = repo / "vesk_server" / "src"
    rows = read_table(repo / "docs" / "development.md")
    faults = []
    order = list(rows)
    for place, (folder, (_, allowed)) in enumerate(rows.items()):
        for above in sorted(set(order[:place + 1]) & allowed):
            faults.append(f"docs/development.md: {folder}/ may include {above}/, "
                          "which is not below it in the table")
    for folder in sorted(p.name for p in src.iterdir() if p.is_dir()):
        if folder not in rows:
            faults.append(f"{src / folder}: a folder that the layers' table does not name")
    for folder, (files, allowed) in rows.items():
        directory = src / folder
        if not directory.is_dir():
            faults.append(f"{directory}: named in the layers' table, not there")
            continue
        present = {p.stem for p in directory.iterdir() if p.suffix in (".cpp", ".hpp")}
        for stem in sorted(present - files):
            faults.append(f"{directory / stem}: not named in the layers' table")
        for stem in sorted(files - present):
            faults.append(f"{directory / stem}: named in the layers' table, not there")
        for source in sorted(directory.iterdir()):
            if source.suffix not in (".cpp", ".hpp"):
                continue
            for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match or "/" not in match.group(1):
                    continue
                target = match.group(1).split("/")[0]
                if target in (folder, "vesk") or target in allowed:
                    continue
                faults.append(f"{source}:{number}: includes {match.group(1)}, "
                              f"and {folder}/ may include only {sorted(allowed) or 'none'}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"layers_check: {len(faults)} fault(s)")
        return 1
    print(f"layers_check: {len(rows)} layers, every include pointing down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
