// The antivirus filter as the mail transfer agent uses it: avscan.so loaded
// through the platform loader into the test process, a connector queue, a
// scratch root and an activity log in the test's own folder, and agents that
// are real scanners (clamscan with a signature database made for the test's
// own marker, the plug-in stand-ins, small scanner programs).
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ks/module.h"
#include "ks_test_base64.h"
#include "ks_test_env.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

namespace avtest {

// Under the sanitizers every call of the filter costs several times as much:
// tests that repeat one path many times (generated variants, threads) repeat
// it fewer times there; the default build runs them in full.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The test "virus": a marker of our own, never a real one.
inline constexpr char kMarker[] = "KSTEST-VIRUS-MARKER-7f3a9c";
inline constexpr char kVirusName[] = "KsTest.Marker.UNOFFICIAL";

using ExecuteFunction = int (*)(const char*, const char*, const char*, char*);

// Turns each byte into two lowercase hex digits, high nibble first, for the body of the signature
// line; e.g. 'K' (0x4B) gives "4b", so n bytes give 2n characters.
inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps bytes above 0x7F in 0..255, so c >> 4 indexes the table
  // instead of going negative.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// A multipart message in pieces, so tests can build the expected cleaned copy
// from the same pieces.
struct Multipart {
  // Headers and preamble; the boundary parameter is folded onto a continuation line, and every
  // delimiter BuildWith writes uses the same =_KS_Boundary.
  std::string head =
      "From: alice@example.com\r\nTo: bob@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed;\r\n\tboundary=\"=_KS_Boundary\"\r\n\r\nThis is a multi-part "
      "message.\r\n";
  std::vector<std::string> parts;  // each with its headers, without delimiters

  // A base64 leaf whose decoded bytes are exactly the given ones, which is what the filter
  // extracts to a part file and hands to the agents.
  static std::string Attachment(const std::string& name, const std::string& bytes) {
    return "Content-Type: application/octet-stream; name=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + kstest::MimeBase64(bytes);
  }
  static std::string TextPart(const std::string& text) {
    return "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + text + "\r\n";
  }
  std::string Build() const { return BuildWith(parts); }
  // Each part follows its delimiter line directly, so a part must bring its own final line end;
  // the close delimiter ends the message with no epilogue. Tests pass an edited list to build the
  // expected cleaned copy from the same head and parts.
  std::string BuildWith(const std::vector<std::string>& ps) const {
    std::string m = head;
    for (const std::string& p : ps) m += "--=_KS_Boundary\r\n" + p;
    m += "--=_KS_Boundary--\r\n";
    return m;
  }
};

// The part expected in a cleaned message in place of an infected leaf: its own Content-Type and
// 7bit headers, the notice, then a blank line.
inline std::string Replacement(const std::string& notice) {
  return "Content-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: "
         "7bit\r\n\r\n" +
         notice + "\r\n\r\n";
}

// Expected when a filter has no "Antivirus Notification Message" value; Forms and some Agents
// tests set one and expect that text instead.
inline constexpr char kDefaultNotice[] =
    "<<- Attachment was removed because it appears to contain a virus ->>";

// Queued beside each message unless a test passes another; its Sender, Account and ClientIP are
// what the alerts and log lines are expected to echo, and its two recipients are named in the
// notices.
inline constexpr char kCommandFile[] =
    "Recipients=[SMTP:bob@example.org],[SMTP:carol@example.org]\r\n"
    "Server=mx1.example.org\r\n"
    "Sender=[SMTP:alice@example.com]\r\n"
    "AuthenticationStatus=0\r\n"
    "ClientIP=192.0.2.10\r\n"
    "Account=PO1\r\n"
    "TimeAcquired=1734180000\r\n"
    "NextSendTime=1734180000\r\n"
    "MessageID=M1\r\n"
    "Status=UnDelivered\r\n";

// GUIDs, dates and log time stamps masked.
inline std::string Masked(std::string text) {
  // Thirty-two uppercase hex digits are the generated names of queued notices, e.g. the id before
  // ".KSD" in a notice's Message-ID and MessageID line.
  text = std::regex_replace(text, std::regex("[0-9A-F]{32}"), "GUID");
  text = std::regex_replace(text, std::regex("Date: [^\r\n]*"), "Date: DATE");
  // The time stamps of log and console lines, two digits per field, become STAMP so that whole log
  // texts can be compared literally.
  text = std::regex_replace(text, std::regex("\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d"), "STAMP");
  return text;
}

// Each test gets a TestEnv folder that holds the queue, the log and the scratch root, writes the
// filter's registry values under the product root, and loads avscan.so itself with Load; TearDown
// unloads it.
class AvscanTest : public testing::Test {
 public:
  // A function-local static, so one database folder is shared by every suite derived from this
  // fixture for the life of the process.
  static std::string& DatabaseDir() {
    static std::string dir;
    return dir;
  }
  static void SetUpTestSuite() {
    // Every derived suite runs SetUpTestSuite; once the path is set, later calls return without
    // making a second folder.
    if (!DatabaseDir().empty()) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kstest-avdb-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so after the call tmpl names the created folder;
    // nothing can run without it, hence the abort.
    if (!mkdtemp(tmpl.data())) std::abort();
    DatabaseDir() = tmpl;
    // A clamscan body signature: name, target type 0 (any file), offset * (anywhere), then the
    // marker as hex, so any file holding the marker's bytes matches and is reported as kVirusName.
    kstest::WriteFile(tmpl + "/kstest.ndb",
                      std::string("KsTest.Marker:0:*:") + Hex(kMarker) + "\n");
    // Removed at process exit rather than per suite, because the folder outlives every suite that
    // uses it.
    std::atexit([] { std::filesystem::remove_all(DatabaseDir()); });
  }
  static std::string Database() { return DatabaseDir() + "/kstest.ndb"; }
  // Helper programs built beside the tests, e.g. fakescan and resident.
  static std::string Tool(const std::string& name) { return kstest::BuildDir() + "/tests/" + name; }

 protected:
  void SetUp() override {
    queues_ = env_.path("queues");
    // Message bodies go into MESSAGES; the command file of each message sits one level up under
    // the same name (see Queue and CommandPath).
    std::filesystem::create_directories(queues_ + "/SMTP/Inbound/MESSAGES");
    std::filesystem::create_directories(env_.path("log"));
    scratch_ = env_.path("scratch");
    Set(Root() + "\\Connectors", "Connector Root Directory", queues_);
    // The local domain ends the Message-ID of each notice and the bad mail sender is the notices'
    // From, as the expected notices in Handling show.
    Set(Root() + "\\CONNECTORS\\SMTP", "Local Domain Name", "mail.example.net");
    Set(Root() + "\\CONNECTORS\\SMTP", "Bad Mail Notification Sender Address",
        "mailer@example.net");
    Set(Root(), "Application Directory", kstest::BuildDir() + "/lib");
    // Value 1 writes the activity log to files in this folder; ConsoleModesPrintTheEntries
    // switches it to 2 and 3 for the console.
    SetDword(Filters(), "Activity Log Enabled", 1);
    Set(Filters(), "Activity Log Directory", env_.path("log"));
    // The plug-ins used by Agents append one line per judged file to this journal, which Journal
    // reads back.
    setenv("KESTRUM_AVPLUGIN_JOURNAL", env_.path("plugin-journal").c_str(), 1);
    setenv("KESTRUM_AVCLAM_DB", Database().c_str(), 1);
  }
  // Unloading here lets tests that call Unload themselves, or Load more than once, finish in any
  // state.
  void TearDown() override { Unload(); }

  static std::string Root() { return ks::kProductRoot; }
  static std::string Filters() { return Root() + "\\Agents\\MTA\\Filters"; }
  static std::string Key(const std::string& filter) { return Filters() + "\\" + filter; }
  // Create opens the key or makes it, always in the registry view named by ks::kRegistryFlavour,
  // as do SetDword and the Open in ExitCodeRules.
  static void Set(const std::string& key, const std::string& name, const std::string& value) {
    ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, key, ks::kRegistryFlavour)
        .SetString(name, value);
  }
  static void SetDword(const std::string& key, const std::string& name, uint32_t value) {
    ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, key, ks::kRegistryFlavour)
        .SetDword(name, value);
  }

  // A filter with its scratch root and handling.
  void Filter(const std::string& name, int handling) {
    // The scratch root, under which the filter extracts the parts of each message into a folder
    // named after it (e.g. scratch/M1/1.ATT). The handling values the tests use: 0 clean, 1
    // delete, 2 quarantine, 3 clean after a wait; 5 does nothing.
    Set(Key(name), "Antivirus Scratch Directory", scratch_);
    SetDword(Key(name), "Message Handling", static_cast<uint32_t>(handling));
  }
  // clamscan as the agent of a filter, by exit code: 1 (found) alone means infected.
  void Clamscan(const std::string& agent) {
    Set(Key(agent), "Antivirus Agent", "clamscan");
    // The filter replaces [AGENT] and [FILENAME] with the agent and the file to judge; -d limits
    // clamscan to the marker database.
    Set(Key(agent), "Antivirus Parameters",
        "[AGENT] --no-summary -d \"" + Database() + "\" [FILENAME]");
    SetDword(Key(agent), "Exit Code Enabled", 1);
    Set(Key(agent), "Exit Codes", "1");
    SetDword(Key(agent), "Exit Codes Error Inclusive", 1);
  }
  // The agent is then a library named by Provider rather than a program on a command line.
  void Plugin(const std::string& agent, const std::string& library) {
    SetDword(Key(agent), "Antivirus Agent Plugin Enabled", 1);
    Set(Key(agent), "Antivirus Agent Plugin Provider", library);
  }

  // lib64 is the default build; Forms loads the 32-bit flavour from lib.
  void Load(const std::string& flavourDir = "lib64") {
    module_ = ksp::LoadLibrary(kstest::BuildDir() + "/" + flavourDir + "/avscan.so");
    ASSERT_NE(module_, nullptr) << ksp::LoadErrorDetail();
    filterExecute_ =
        reinterpret_cast<ExecuteFunction>(ksp::GetProcAddress(module_, "FilterExecute"));
    providerExecute_ =
        reinterpret_cast<ExecuteFunction>(ksp::GetProcAddress(module_, "ProviderExecute"));
    ASSERT_NE(filterExecute_, nullptr);
    ASSERT_NE(providerExecute_, nullptr);
  }
  void Unload() {
    // Frees only a loaded module and clears the handle, so calling Unload in a test and again in
    // TearDown is harmless.
    if (module_) ksp::FreeLibrary(module_);
    module_ = nullptr;
  }

  // An empty command queues the message alone, without a command file.
  void Queue(const std::string& name, const std::string& message,
             const std::string& command = kCommandFile) {
    kstest::WriteFile(MessagePath(name), message);
    if (!command.empty()) kstest::WriteFile(queues_ + "/SMTP/Inbound/" + name, command);
  }
  std::string MessagePath(const std::string& name) const {
    return queues_ + "/SMTP/Inbound/MESSAGES/" + name;
  }
  std::string CommandPath(const std::string& name) const {
    return queues_ + "/SMTP/Inbound/" + name;
  }

  // The buffer starts as "untouched" so a test can tell a call that wrote no result from one that
  // did. FilterExecute returns 1 when the message passes and 0 when it was acted on or left
  // unscanned; ProviderExecute returns 1 when it left a cleaned copy.
  int Run(const std::string& filter, const std::string& message, std::string* result = nullptr,
          bool provider = false) {
    char buffer[1024] = "untouched";
    const int r = (provider ? providerExecute_ : filterExecute_)(filter.c_str(), message.c_str(),
                                                                 "SMTP", buffer);
    if (result) *result = buffer;
    return r;
  }

  // The notices queued by the filter: message and command file, by "To:".
  struct Notice {
    std::string message, command;
  };
  // Notice files have 36-character names: 32 hex digits and ".KSD". Names the tests queue, such as
  // M1 or T3-7, never match, and sorting by message text gives a fixed order.
  std::vector<Notice> Notices() const {
    std::vector<Notice> out;
    for (const auto& e : std::filesystem::directory_iterator(queues_ + "/SMTP/Inbound/MESSAGES")) {
      const std::string name = e.path().filename().string();
      if (name.size() != 36 || name.substr(32) != ".KSD") continue;
      out.push_back({kstest::ReadFile(e.path().string()), kstest::ReadFile(CommandPath(name))});
    }
    std::sort(out.begin(), out.end(),
              [](const Notice& a, const Notice& b) { return a.message < b.message; });
    return out;
  }
  // Joins every file in the log folder in directory order; TheLogMovesToANewFileAtMidnight reads
  // the day files one by one instead.
  std::string LogText() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(env_.path("log")))
      all += kstest::ReadFile(e.path().string());
    return all;
  }
  // A scratch root the filter never created counts as empty.
  bool ScratchEmpty() const {
    return !std::filesystem::exists(scratch_) || std::filesystem::is_empty(scratch_);
  }

  kstest::TestEnv env_;
  std::string queues_, scratch_;
  ksp::Module module_ = nullptr;
  ExecuteFunction filterExecute_ = nullptr;
  ExecuteFunction providerExecute_ = nullptr;
};

// A uuencoded block of bytes, "begin" to "end", lines ended by eol.
inline std::string UUEncoded(const std::string& name, const std::string& bytes,
                             const std::string& eol) {
  // Maps a 6-bit value to value + 32, except 0, which becomes a backquote; it encodes the length
  // characters too, e.g. 45 gives 77, 'M'.
  auto c = [](unsigned v) { return static_cast<char>(v ? (v & 63) + 32 : '`'); };
  std::string out = "begin 644 " + name + eol;
  // Lines of at most 45 input bytes; a 60-byte input gives one line of 45 and one of 15.
  for (size_t at = 0; at < bytes.size(); at += 45) {
    const std::string chunk = bytes.substr(at, 45);
    out.push_back(c(static_cast<unsigned>(chunk.size())));
    for (size_t i = 0; i < chunk.size(); i += 3) {
      unsigned char b[3] = {0, 0, 0};
      // A last group of one or two bytes is padded with zeros.
      for (size_t k = 0; k < 3 && i + k < chunk.size(); ++k)
        b[k] = static_cast<unsigned char>(chunk[i + k]);
      // Three bytes become four 6-bit values: the top six bits of b[0], then its low two with the
      // top four of b[1], and so on.
      out += {c(b[0] >> 2u), c((b[0] & 3u) << 4 | b[1] >> 4u), c((b[1] & 15u) << 2 | b[2] >> 6u),
              c(b[2] & 63u)};
    }
    out += eol;
  }
  // A line holding only a backquote is the zero-length line that closes the data, before "end".
  return out + "`" + eol + "end" + eol;
}

}  // namespace avtest
