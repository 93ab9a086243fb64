// The EXEC request and reply framing (no connection needed).
#include "ks/remote.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a fresh EXEC request for the given function and returns its text. The EXPECT inside makes
// a failed build show up as a failure of the calling test.
std::string Request(const char* function) {
  std::vector<char> buf(kRemoteBufferSize);
  EXPECT_EQ(BuildExecRequest(buf.data(), kRemoteBufferSize, function), 1);
  return buf.data();
}

// Each added parameter must land just before "</PARAMETERS>", after the one added before it, so
// the order of the elements follows the order of the calls.
TEST(ExecFraming, ParametersAreInsertedInOrderBeforeTheListEnd) {
  std::vector<char> req(kRemoteBufferSize);
  BuildExecRequest(req.data(), kRemoteBufferSize, "DirectoryEdit");
  ASSERT_EQ(AddExecParameter(req.data(), kRemoteBufferSize, 1, "ABA", 3), 1);
  ASSERT_EQ(AddExecParameter(req.data(), kRemoteBufferSize, 2, "a", 1), 1);
  // ABA compresses to the codes 65 66 65 (41 00 42 00 41 00); "a" to 97 (61 00).
  EXPECT_STREQ(req.data(),
               "<DATA><METHOD>EXEC</METHOD><FUNCTION>DirectoryEdit</FUNCTION><PARAMETERS>"
               "<PARAMETER1 SIZE=3>QQBCAEEA</PARAMETER1><PARAMETER2 SIZE=1>YQA=</PARAMETER2>"
               "</PARAMETERS></DATA>");
}

// Each case checks two things: the call returns 0, and the buffer text is byte-for-byte what it
// was before the call.
TEST(ExecFraming, RequestsThatCannotGrowStayUnchanged) {
  // No "</PARAMETERS>": nothing is inserted and the call says so.
  char noList[64] = "<DATA><METHOD>EXEC</METHOD></DATA>";
  EXPECT_EQ(AddExecParameter(noList, sizeof noList, 1, "ABA", 3), 0);
  EXPECT_STREQ(noList, "<DATA><METHOD>EXEC</METHOD></DATA>");

  // A request buffer too small for the element.
  std::string full = Request("Initialize");
  // Only 10 bytes are spare past the request's terminator. "<PARAMETER1
  // SIZE=3>QQBCAEEA</PARAMETER1>" needs 19 + 8 + 13 = 40 characters, so the insert cannot fit.
  std::vector<char> small(full.size() + 10);
  std::memcpy(small.data(), full.c_str(), full.size() + 1);
  EXPECT_EQ(AddExecParameter(small.data(), static_cast<int>(small.size()), 1, "ABA", 3), 0);
  EXPECT_EQ(std::string(small.data()), full);

  // A payload whose text would pass 32767 characters (incompressible data).
  std::vector<uint8_t> noise(13000);
  uint32_t x = 1;
  // The fixed seed keeps the bytes the same on every run. Their lack of repetition stops the
  // compression from shrinking them.
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  std::vector<char> req(kRemoteBufferSize);
  BuildExecRequest(req.data(), kRemoteBufferSize, "DirectoryAdd");
  std::string before = req.data();
  EXPECT_EQ(AddExecParameter(req.data(), kRemoteBufferSize, 1, noise.data(), 13000), 0);
  EXPECT_EQ(std::string(req.data()), before);

  // Sixteen bytes cannot hold the frame. A failed build leaves an empty string, not a truncated
  // request.
  char tiny[16];
  EXPECT_EQ(BuildExecRequest(tiny, sizeof tiny, "DirectoryAdd"), 0);
  EXPECT_STREQ(tiny, "");
}

// A lookup by number must match the whole tag name, and the position of a parameter in the reply
// does not matter.
TEST(ExecFraming, ReplyParametersAreFoundWhereverTheyStand) {
  // PARAMETER0 carries the int32 result; 05 00 00 00 compresses to the codes 5 0 257.
  const char* reply =
      "<DATA><STATUS>SUCCESS</STATUS><PARAMETERS><PARAMETER12 SIZE=1>YQA=</PARAMETER12>"
      "<PARAMETER1 SIZE=3>QQBCAEEA</PARAMETER1><PARAMETER0 SIZE=4>BQAAAAEB</PARAMETER0>"
      "</PARAMETERS></DATA>";
  int32_t result = -1;
  // The four decoded bytes are copied as they are, so this reads 5 only on a little-endian host.
  EXPECT_EQ(ReadExecParameter(reply, 0, &result, sizeof result), 1);
  EXPECT_EQ(result, 5);
  char record[8] = "xxxxxxx";
  // Only the three decoded bytes are written and no terminator is added, so the trailing x
  // characters survive.
  EXPECT_EQ(ReadExecParameter(reply, 1, record, sizeof record), 1);  // not PARAMETER12
  EXPECT_STREQ(record, "ABAxxxx");
  char text[64];
  // This returns the payload text as it stands, without decoding it.
  EXPECT_EQ(GetExecParameterText(reply, 12, text, sizeof text), 1);
  EXPECT_STREQ(text, "YQA=");
}

TEST(ExecFraming, UnreadableParametersLeaveTheDestination) {
  struct Case {
    const char* what;
    std::string reply;
  } cases[] = {
      {"missing", "<DATA><PARAMETER2 SIZE=3>QQBCAEEA</PARAMETER2></DATA>"},
      {"no SIZE", "<DATA><PARAMETER1>QQBCAEEA</PARAMETER1></DATA>"},
      {"SIZE outside the tag", "<DATA><PARAMETER1>QQBCAEEA</PARAMETER1 SIZE=3></DATA>"},
      {"no closing tag", "<DATA><PARAMETER1 SIZE=3>QQBCAEEA</DATA>"},
      {"no end of the tag", "<DATA><PARAMETER1 SIZE=3"},
      {"SIZE text over 255",
       "<DATA><PARAMETER1 SIZE=" + std::string(300, '3') + ">QQBCAEEA</PARAMETER1>"},
      {"invalid base64", "<PARAMETER1 SIZE=3>QQBCAEE</PARAMETER1>"},
      {"first code 256", "<PARAMETER1 SIZE=3>AAE=</PARAMETER1>"},
      {"code beyond the dictionary", "<PARAMETER1 SIZE=3>QQABAQ==</PARAMETER1>"},
      {"empty payload", "<PARAMETER1 SIZE=0></PARAMETER1>"},
      {"longer than the destination", "<PARAMETER1 SIZE=9>QQBCAEMARABFAEYARwBIAEkA</PARAMETER1>"},
      {"payload over 32767 characters",
       "<PARAMETER1 SIZE=3>" + std::string(32768, 'A') + "</PARAMETER1>"},
  };
  for (const Case& c : cases) {
    // A fresh sentinel in each case keeps one case's write from hiding another case's failure.
    char record[8] = "keepme!";
    EXPECT_EQ(ReadExecParameter(c.reply.c_str(), 1, record, sizeof record), 0) << c.what;
    EXPECT_STREQ(record, "keepme!") << c.what;
  }
  // The SIZE value is not compared with what the payload holds.
  char record[8] = {0};
  // How much is written depends on the decoded payload, not on the SIZE attribute.
  EXPECT_EQ(
      ReadExecParameter("<PARAMETER1 SIZE=999>QQBCAEEA</PARAMETER1>", 1, record, sizeof record), 1);
  EXPECT_STREQ(record, "ABA");
}

TEST(ExecFraming, InsertReportsAMissingMarker) {
  char out[32];
  // The text is placed directly in front of the first occurrence of the marker.
  EXPECT_EQ(InsertExecParameter("<A></B>", "</B>", "<x/>", out, sizeof out), 1);
  EXPECT_STREQ(out, "<A><x/></B>");
  // A missing marker returns 0, but the output still receives an unchanged copy of the input.
  EXPECT_EQ(InsertExecParameter("<A></C>", "</B>", "<x/>", out, sizeof out), 0);
  EXPECT_STREQ(out, "<A></C>");
  // The result "<A><x/></B>" is exactly 11 characters, so with capacity 11 there is no room for
  // the terminator and the output is emptied.
  EXPECT_EQ(InsertExecParameter("<A></B>", "</B>", "<x/>", out, 11), 0);
  EXPECT_STREQ(out, "");
}

}  // namespace
