#!/usr/bin/python3
"""Prints the path of each message file in which Python's email package, read
with either policy (policy.default or compat32), finds a marker in a decoded
part that is not a plain text body.

Usage: mail_payload.py MARKER[|MARKER...] FILE...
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


def carries(path, markers, read_policy):
    with open(path, "rb") as f:
        message = email.message_from_binary_file(f, policy=read_policy)
    for part in message.walk():
        if part.is_multipart():
            continue
        try:
            payload = part.get_payload(decode=True)
        except Exception:  # a malformed part: whatever Python cannot read
            continue
        if (isinstance(payload, bytes) and any(m in payload for m in markers)
                and not plain_text_body(part)):
            return True
    return False


def main():
    markers = [m.encode() for m in sys.argv[1].split("|")]
    for path in sys.argv[2:]:
        found = False
        for read_policy in (policy.default, policy.compat32):
            try:
                found = found or carries(path, markers, read_policy)
            except Exception:  # whatever Python cannot read, with this policy
                pass
        if found:
            print(path)


if __name__ == "__main__":
    main()
