"""Expat's verdict on XML files, for the XML file helper's differential test.

For each file named on the command line prints one line: "0" when expat
refuses the document; otherwise "1" and the text the helper would read for the
first SELECTORNAME element under a child of the root, in hex of its UTF-8 ("-"
when there is none). That text is the element's first child as the helper's
document keeps it, joined with the text and CDATA nodes after it up to the next
element: comments, processing instructions and text of blanks only are not
nodes; a CDATA section is a node of its own; an element child gives "".
"""
import sys
import xml.parsers.expat


class Reader:
    def __init__(self):
        self.depth = 0
        self.inside = False  # within the first SELECTORNAME at depth 3
        self.found = False
        self.first = None
        self.ended = False  # an element ended the leading text nodes
        self.parts = []  # the text since the last node, in pieces (joined once)

    def take(self, text, keep_blank=False):
        if self.inside and not self.ended and (keep_blank or text.strip(" \t\r\n")):
            self.first = (self.first or "") + text

    def flush(self):
        self.take("".join(self.parts))
        self.parts = []

    def start(self, name, _attributes):
        self.flush()
        self.depth += 1
        self.take("", keep_blank=True)
        if self.inside:
            self.ended = True
        if self.depth == 3 and name == "SELECTORNAME" and not self.found:
            self.inside = self.found = True

    def end(self, _name):
        self.flush()
        if self.depth == 3:
            self.inside = False
        self.depth -= 1

    def chars(self, data):
        self.parts.append(data)

    def cdata_end(self):
        self.take("".join(self.parts), keep_blank=True)
        self.parts = []


def verdict(data):
    reader = Reader()
    parser = xml.parsers.expat.ParserCreate()
    parser.StartElementHandler = reader.start
    parser.EndElementHandler = reader.end
    parser.CharacterDataHandler = reader.chars
    parser.StartCdataSectionHandler = reader.flush
    parser.EndCdataSectionHandler = reader.cdata_end
    parser.CommentHandler = lambda _text: reader.flush()
    parser.ProcessingInstructionHandler = lambda _target, _data: reader.flush()
    try:
        parser.Parse(data, True)
    # LookupError: an unknown encoding; ValueError: a multi-byte one
    except (xml.parsers.expat.ExpatError, LookupError, ValueError):
        return "0"
    if not reader.found:
        return "1 -"
    return "1 " + (reader.first or "").encode("utf-8").hex()


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        print(verdict(f.read()))
