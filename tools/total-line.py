"""Prints the closing line of a `make test` run: the passes' counts added up,
as `total: N passed, N failed` (and `, N skipped` when some were).

A pass that failed without a failed test to show for it (pytest's exit 5 for
no test run, a crash before the closing line) or that could not run because
its set-up failed counts as one failure, so that the total never reads as a
success the run was not. Passes not run for want of an interpreter count for
nothing here; the lines above name them."""

import re
import sys

counts = {"passed": 0, "failed": 0, "skipped": 0, "error": 0}
with open(sys.argv[1], encoding="utf-8") as summary:
    for line in summary:
        found = {"failed": 0, "error": 0}
        for number, word in re.findall(r"(\d+) (passed|failed|skipped|errors?)\b", line):
            word = "error" if word.startswith("error") else word
            counts[word] += int(number)
            if word in found:
                found[word] += int(number)
        exit_status = re.search(r"\(exit (\d+)\)\s*$", line)
        if exit_status and exit_status.group(1) != "0" and not any(found.values()):
            counts["failed"] += 1
        elif "not run, set-up failed" in line:
            counts["failed"] += 1
line = f"total: {counts['passed']} passed, {counts['failed'] + counts['error']} failed"
if counts["skipped"]:
    line += f", {counts['skipped']} skipped"
print(line)
