#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks every line of the given JSON-lines files against a JSON schema.

    validate-events.py SCHEMA FILE...

Prints each event that does not validate and, last, "N events, M invalid";
exits 1 when one does not, or when there is none at all."""
import json
import sys

import jsonschema

schema_path, *paths = sys.argv[1:]
with open(schema_path, encoding="utf-8") as schema_file:
    schema = json.load(schema_file)
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)

events = invalid = 0
for path in paths:
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            events += 1
            errors = list(validator.iter_errors(json.loads(line)))
            invalid += bool(errors)
            for error in errors:
                where = "/".join(str(part) for part in error.absolute_path)
                print(f"{path}:{number}: {where}: {error.message}")
print(f"{events} events, {invalid} invalid")
sys.exit(1 if invalid or events == 0 else 0)
