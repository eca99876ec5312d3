#!/usr/bin/env python3
"""Prints why tests were skipped, from ctest's JUnit report (--output-junit):
one line per skipped test with the reason it printed, and one per case that
a passing test left out ("Cases left out here:" and the indented lines
after it). Prints nothing when nothing was skipped."""
import sys
import xml.etree.ElementTree as ET


def reason_of(output):
    lines = output.splitlines()
    # GoogleTest: "file:line: Skipped", the reason, then "[  SKIPPED ]".
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            reason = []
            for more in lines[i + 1:]:
                if more.startswith("[  SKIPPED ]"):
                    break
                if more.strip():
                    reason.append(more.strip())
            return " ".join(reason)
    # Other tests (exit status 77): their last line that says something.
    said = [line.strip() for line in lines if line.strip()]
    return said[-1] if said else "no reason given"


def left_out(output):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("Cases left out here:"):
            for more in lines[i + 1:]:
                if not more.startswith("  "):
                    break
                yield more.strip()


def main():
    for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
        name = case.get("name")
        output = case.findtext("system-out") or ""
        if case.get("status") == "notrun" and case.find("skipped") is not None:
            print(f"  skipped {name}: {reason_of(output)}")
        for what in left_out(output):
            print(f"  left out in {name}: {what}")


if __name__ == "__main__":
    main()
