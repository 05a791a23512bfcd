#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Reads each file named as Prometheus text, with the Prometheus client's own
parser, and prints one JSON line a file: its families with their help, type
and samples. A file that does not parse ends the run with status 1."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

for path in sys.argv[1:]:
    with open(path, encoding="utf-8") as stream:
        text = stream.read()
    try:
        families = [
            {
                "name": family.name,
                "type": family.type,
                "help": family.documentation,
                "samples": [{"name": s.name, "labels": s.labels, "value": s.value} for s in family.samples],
            }
            for family in text_string_to_metric_families(text)
        ]
    except Exception as error:  # the parser raises ValueError and others on a bad line
        print(f"{path}: {error}", file=sys.stderr)
        sys.exit(1)
    print(json.dumps({"file": path, "families": families}))
