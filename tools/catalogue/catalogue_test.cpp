// The record text form: values that would print back differently are refused,
// and what is accepted prints back to text that parses to the same bytes.
#include "kscat/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
  bool ok;
  std::vector<unsigned char> bytes;
  std::string error;
};

Parsed Parse(const std::string& text) {
  Parsed p;
  const kscat::RecordType* type = nullptr;
  p.ok = kscat::ParseRecord(text, &type, &p.bytes, &p.error);
  return p;
}

TEST(RecordText, ControlBytesAreRefusedUnlessQuotedAndNulNeverEntersAText) {
  using namespace std::string_literals;
  struct Row {
    std::string text;
    bool accepted;
  } rows[] = {
      {"KsTestRecord{Name=a\0b}"s, false},              // raw NUL, plain
      {"KsTestRecord{Name=a\nb;Count=1}"s, false},      // raw newline, plain
      {"KsTestRecord{Name=a\x7f}"s, false},             // DEL, plain
      {"KsTestRecord{Name=a\tb}"s, false},              // tab inside a plain value
      {"KsTestRecord{Count=1\x01}"s, false},            // in a number too
      {"KsTestRecord{Name=\"a\\x00b\"}"s, false},       // escaped NUL: the text would end there
      {"KsTestRecord{Name=\"a\0b\"}"s, false},          // raw NUL, quoted
      {"KsTestRecord{Name=\"a\nb\\x01\"}"s, true},      // quoted control bytes round-trip
      {"KsTestRecord{ Name =\tab\t; Count=2}"s, true},  // blanks around a value are trimmed
  };
  for (const Row& row : rows) {
    Parsed p = Parse(row.text);
    EXPECT_EQ(p.ok, row.accepted) << row.text << ": " << p.error;
    if (!p.ok) {
      EXPECT_FALSE(p.error.empty());
    }
  }
}

TEST(RecordText, WhatIsAcceptedPrintsBackToTheSameBytes) {
  for (const std::string text :
       {"KsTestRecord{Name=\"x\\x01;{}=\\\"\\\\\";Count=-5;Note=plain;Flags=0xFFFFFFFF}",
        "KsTestRecord{Name=\"a\nb\"}"}) {
    Parsed first = Parse(text);
    ASSERT_TRUE(first.ok) << first.error;
    const std::string printed =
        kscat::FormatRecord(*kscat::Find("KsTestRecord"), first.bytes.data());
    Parsed second = Parse(printed);
    ASSERT_TRUE(second.ok) << printed << ": " << second.error;
    EXPECT_EQ(second.bytes, first.bytes) << printed;
  }
}

}  // namespace
