#!/usr/bin/python3
"""Prints the path of each message file in which Python's email package finds
the marker in a decoded part that is not a plain text body.

Usage: mail_payload.py MARKER FILE...
"""
import email
import sys
import warnings
from email import policy

warnings.simplefilter("ignore")


def plain_text_body(part):
    return (part.get_content_type() == "text/plain"
            and part.get_content_disposition() != "attachment"
            and part.get_filename() is None)


def carries(path, marker):
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=policy.default)
    for part in message.walk():
        if part.is_multipart():
            continue
        try:
            payload = part.get_payload(decode=True)
        except Exception:  # a malformed part: whatever Python cannot read
            continue
        if isinstance(payload, bytes) and marker in payload and not plain_text_body(part):
            return True
    return False


def main():
    marker = sys.argv[1].encode()
    for path in sys.argv[2:]:
        try:
            found = carries(path, marker)
        except Exception:
            found = False
        if found:
            print(path)


if __name__ == "__main__":
    main()
