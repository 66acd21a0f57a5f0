#!/usr/bin/env python3
"""Requires the lines of docs/fleet/vars/endings.yml to be those of the README's endings table.

    python3 docs/fleet/tests/readme_endings.py README.md docs/fleet/vars/endings.yml

The playbook decides from the lines of endings.yml alone; the README's table is where the program's
lines are given. Each row's first cell names its line in quotation marks ("..."), after
"console:" for a line printed on the console, with a "+" after it where a path follows; a row
that says "just before the ending" names, in backquotes or quotation marks, a line that comes just
before the ending, whose fixed start endings.yml gives; "any other line" names none.
"""

import re
import sys

import yaml


def table_rows(readme):
    """The first cells of the rows of the table under the heading "## Endings"."""
    section = readme.split("\n## Endings\n", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("|")]
    for row in rows[2:]:  # the header and its rule
        yield row.split("|")[1].strip()


def readme_lines(readme):
    endings, before = set(), []
    for cell in table_rows(readme):
        if cell == "any other line":
            continue
        if "just before the ending" in cell:
            named = re.match(r'`([^`]+)`|"([^"]+)"', cell)
            if not named:
                sys.exit(f"README: no line named in {cell!r}")
            before.append(named.group(1) or named.group(2))
            continue
        named = re.match(r'(console: )?"([^"]+)"( \+)?', cell)
        if not named:
            sys.exit(f"README: no line named in {cell!r}")
        where = "console" if named.group(1) else "log"
        endings.add((named.group(2), where, bool(named.group(3))))
    return endings, before


def main():
    readme_path, endings_path = sys.argv[1:3]
    with open(readme_path, encoding="utf-8") as stream:
        endings, before = readme_lines(stream.read())
    with open(endings_path, encoding="utf-8") as stream:
        listed = yaml.safe_load(stream)
    ours = {(entry["line"], entry["where"], "followed_by" in entry)
            for entry in listed["update_endings"]}
    starts = [entry["start"] for entry in listed["update_lines_before_ending"]]
    problems = []
    for line, where, followed in sorted(endings - ours):
        problems.append(f"the README's ending {line!r} ({where}{', a path after it' if followed else ''})"
                        f" is not in {endings_path}")
    for line, where, followed in sorted(ours - endings):
        problems.append(f"{endings_path}'s ending {line!r} ({where}{', a path after it' if followed else ''})"
                        " is not in the README's table")
    for line in before:
        if not any(line.startswith(start) for start in starts):
            problems.append(f"the README's line {line!r} before the ending starts with none of"
                            f" {endings_path}'s update_lines_before_ending")
    for start in starts:
        if not any(line.startswith(start) for line in before):
            problems.append(f"{endings_path}'s line before the ending {start!r} is not in the README's table")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"{len(endings)} endings and {len(before)} line(s) before the ending, as the README gives them")


if __name__ == "__main__":
    main()
