# SPDX-License-Identifier: MIT
"""GET URL with the standard library's http.client and keep the body it
hands the application, whole or up to the error that ended it.

Usage: python3 py_client.py URL OUT; writes the body to OUT and prints one
JSON line: status, error."""
import http.client
import json
import sys
import urllib.parse


def main():
    url, out = sys.argv[1], sys.argv[2]
    parts = urllib.parse.urlsplit(url)
    status, error, body = None, None, b""
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=5)
    try:
        connection.request("GET", parts.path, headers={"Connection": "keep-alive"})
        response = connection.getresponse()
        status = response.status
        body = response.read()
    except http.client.IncompleteRead as incomplete:
        error, body = "IncompleteRead", incomplete.partial
    except Exception as other:  # any failure ends the transfer; what was read is kept
        error = type(other).__name__ + ": " + str(other)[:200]
    finally:
        connection.close()
    with open(out, "wb") as file:
        file.write(body)
    print(json.dumps({"status": status, "error": error}))


main()
