"""Prints the closing line of a `make test` run: the passes' counts added up,
as `total: N passed, N failed` (and `, N skipped` when some were)."""

import re
import sys

counts = {"passed": 0, "failed": 0, "skipped": 0, "error": 0}
with open(sys.argv[1], encoding="utf-8") as summary:
    for line in summary:
        for number, word in re.findall(r"(\d+) (passed|failed|skipped|errors?)", line):
            counts["error" if word.startswith("error") else word] += int(number)
line = f"total: {counts['passed']} passed, {counts['failed'] + counts['error']} failed"
if counts["skipped"]:
    line += f", {counts['skipped']} skipped"
print(line)
