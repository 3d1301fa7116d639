#!/usr/bin/env python3
"""Runs a command and writes its CPU seconds (user + system) and peak
resident memory (KiB) as JSON to the file given first:

    rusage.py OUT.json COMMAND [ARG...]

The command's standard output and error pass through; the exit status is the
command's."""
import json
import resource
import subprocess
import sys


def main():
    out, cmd = sys.argv[1], sys.argv[2:]
    status = subprocess.call(cmd)
    use = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"cpuSeconds": use.ru_utime + use.ru_stime, "maxRssKiB": use.ru_maxrss, "status": status}, f)
    return status


if __name__ == "__main__":
    sys.exit(main())
