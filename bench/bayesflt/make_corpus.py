#!/usr/bin/env python3
"""Writes a deterministic corpus of mail messages for the spam filter benchmark.

    make_corpus.py DIR [--train N] [--score N] [--seed S]

DIR/spam and DIR/ham hold N training messages each, DIR/score the messages to
score. The messages look like queued mail: Received and other headers, plain
single-part bodies, multipart/alternative with a text and an HTML part, and
quoted-printable or base64 transfer encodings; words follow a Zipf law over a
shared vocabulary plus a spam and a ham vocabulary, so scores spread out.
"""
import argparse
import base64
import os
import quopri
import random

CONSONANTS = "bcdfghklmnprstvwz"
VOWELS = "aeiou"


def word(rng, syllables):
    return "".join(rng.choice(CONSONANTS) + rng.choice(VOWELS) for _ in range(syllables))


def vocabulary(rng, size):
    words = set()
    while len(words) < size:
        words.add(word(rng, rng.choice((2, 2, 3, 3, 4))))
    return sorted(words)


class Zipf:
    def __init__(self, rng, words):
        self.rng = rng
        self.words = list(words)
        rng.shuffle(self.words)  # frequency rank independent of spelling
        weights = [1.0 / (i + 1) for i in range(len(words))]
        total = sum(weights)
        acc = 0.0
        self.cumulative = []
        for w in weights:
            acc += w / total
            self.cumulative.append(acc)

    def pick(self):
        x = self.rng.random()
        lo, hi = 0, len(self.cumulative) - 1
        while lo < hi:
            mid = (lo + hi) // 2
            if self.cumulative[mid] < x:
                lo = mid + 1
            else:
                hi = mid
        return self.words[lo]


def body_text(rng, common, topical, share, words):
    out, line = [], []
    for _ in range(words):
        line.append(topical.pick() if rng.random() < share else common.pick())
        if len(line) >= rng.randint(8, 14):
            out.append(" ".join(line))
            line = []
    if line:
        out.append(" ".join(line))
    return "\r\n".join(out) + "\r\n"


def html_of(rng, text):
    paras = text.strip().split("\r\n")
    parts = ["<html><head><title>news</title></head><body>"]
    for p in paras:
        ws = p.split(" ")
        if len(ws) > 3 and rng.random() < 0.4:
            ws[1] = "<b>" + ws[1] + "</b>"
        parts.append("<p>" + " ".join(ws) + "</p>")
    parts.append("</body></html>")
    return "\r\n".join(parts) + "\r\n"


def encode(rng, text):
    kind = rng.random()
    if kind < 0.25:
        raw = base64.encodebytes(text.encode("latin-1")).decode("ascii").replace("\n", "\r\n")
        return "base64", raw
    if kind < 0.45:
        qp = quopri.encodestring(text.encode("latin-1")).decode("ascii")
        return "quoted-printable", qp.replace("\r\n", "\n").replace("\n", "\r\n")
    return "7bit", text


def message(rng, index, common, topical, share, subject_pool):
    sender = word(rng, 2) + "@" + word(rng, 3) + ".example"
    subject = " ".join(subject_pool.pick() for _ in range(rng.randint(2, 6)))
    headers = [
        "Received: from mx%d.%s.example ([192.0.2.%d]) by mail.local.example; "
        "Mon, 3 Jun 2024 10:%02d:%02d +0000" % (rng.randint(1, 9), word(rng, 2), rng.randint(1, 254),
                                               rng.randint(0, 59), rng.randint(0, 59)),
        "From: %s" % sender,
        "To: user%d@local.example" % rng.randint(1, 50),
        "Subject: %s" % subject,
        "Date: Mon, 3 Jun 2024 10:00:00 +0000",
        "Message-ID: <%d.%s@%s.example>" % (index, word(rng, 4), word(rng, 2)),
        "MIME-Version: 1.0",
    ]
    text = body_text(rng, common, topical, share, rng.randint(60, 700))
    if rng.random() < 0.45:
        boundary = "----=_Part_%d_%d" % (index, rng.randint(1000, 9999))
        headers.append('Content-Type: multipart/alternative; boundary="%s"' % boundary)
        enc1, plain = encode(rng, text)
        enc2, html = encode(rng, html_of(rng, text))
        body = ("This is a multi-part message in MIME format.\r\n\r\n"
                "--%s\r\nContent-Type: text/plain; charset=\"iso-8859-1\"\r\n"
                "Content-Transfer-Encoding: %s\r\n\r\n%s\r\n"
                "--%s\r\nContent-Type: text/html; charset=\"iso-8859-1\"\r\n"
                "Content-Transfer-Encoding: %s\r\n\r\n%s\r\n--%s--\r\n"
                % (boundary, enc1, plain, boundary, enc2, html, boundary))
    else:
        enc, body = encode(rng, text)
        headers.append('Content-Type: text/plain; charset="iso-8859-1"')
        headers.append("Content-Transfer-Encoding: %s" % enc)
    return "\r\n".join(headers) + "\r\n\r\n" + body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--train", type=int, default=400)
    ap.add_argument("--score", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=20240603)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    common = Zipf(rng, vocabulary(rng, 6000))
    spam = Zipf(rng, vocabulary(rng, 1500))
    ham = Zipf(rng, vocabulary(rng, 1500))
    for sub in ("spam", "ham", "score"):
        os.makedirs(os.path.join(a.dir, sub), exist_ok=True)
    n = 0
    for i in range(a.train):
        for kind, topical in (("spam", spam), ("ham", ham)):
            n += 1
            with open(os.path.join(a.dir, kind, "%05d.eml" % i), "wb") as f:
                f.write(message(rng, n, common, topical, 0.35, topical).encode("latin-1"))
    for i in range(a.score):
        n += 1
        topical = spam if rng.random() < 0.5 else ham
        share = rng.choice((0.05, 0.15, 0.3, 0.45))
        with open(os.path.join(a.dir, "score", "%05d.eml" % i), "wb") as f:
            f.write(message(rng, n, common, topical, share, topical).encode("latin-1"))


if __name__ == "__main__":
    main()
