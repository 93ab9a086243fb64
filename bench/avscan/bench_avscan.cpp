// bench_avscan filter BUILD_DIR
//   Messages per second through FilterExecute (avscan.so loaded through the
//   platform loader, clamscan as the command-line agent) on real-shaped
//   messages at the shares mail has them (plain text, HTML alternatives,
//   inline images, files, list footers, forwards, bounces, digests; see
//   RealMessage), against clamscan alone: run
//   once on each file the filter hands it, the parts and the whole message
//   (ratio avscan_filter_vs_clamscan, per scanner run: the filter's own cost
//   beyond the scanner, goal <= 1.1), and run once on each raw message file
//   (ratio avscan_filter_vs_clamscan_per_message, goal <= 2.2, reported with
//   the scanner runs per message: the parts handed over + 1).
// bench_avscan extract BUILD_DIR
//   Attachment extraction of messages with several base64 attachments, in
//   MB of message per second, against ripmime on the same files. Ratio:
//   extraction speed / ripmime speed (goal >= 1.0).
// Each run uses its own registry, event log and folders under a temporary folder.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "avscan/avscan.h"
#include "ks_test_base64.h"
#include "ksp/loader.h"
#include "ksp/registry.h"
#include "ksp/spawn.h"

namespace {

// Registry root under which the benchmark writes the connector and filter settings.
constexpr char kRoot[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum";
// Written as a hex signature into the scanner database. Every scanner run must exit 0, so the
// signature must match none of the benchmark files.
constexpr char kMarker[] = "KSTEST-VIRUS-MARKER-7f3a9c";

// Temporary folder made by Environment. main removes it after either mode, even when that mode
// returned early.
std::string g_dir;

// Creates the key in the 64-bit registry view if needed, then writes the value; SetDword does the
// same for numbers.
void Set(const std::string& key, const std::string& name, const std::string& value) {
  ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, key, ksp::reg::Flavour::k64)
      .SetString(name, value);
}
void SetDword(const std::string& key, const std::string& name, uint32_t value) {
  ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, key, ksp::reg::Flavour::k64)
      .SetDword(name, value);
}

// A multipart/mixed message with the given number of base64 attachments, each of the given size in
// pseudo-random bytes. The seed fixes the content, so every run scans the same bytes.
std::string Message(int attachments, size_t bytes, unsigned seed) {
  std::string m =
      "From: alice@example.com\r\nTo: bob@example.org\r\nSubject: bench\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"=_B\"\r\n\r\n";
  for (int k = 0; k < attachments; ++k) {
    std::string body(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
      body[i] = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    m += "--=_B\r\nContent-Type: application/octet-stream; name=\"f" + std::to_string(k) +
         ".bin\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
         "filename=\"f" +
         std::to_string(k) + ".bin\"\r\n\r\n" + kstest::MimeBase64(body);
  }
  return m + "--=_B--\r\n";
}

// Real-world shapes at the shares mail has them, out of 20: plain text 6,
// text with an HTML alternative 5, HTML with inline images 2, a file
// attached 2, a mailing-list footer 2, a forward, a bounce and a digest 1
// each. Text parts as mail programs write them (parameters on the same line
// or a folded one, 7bit or quoted-printable).
std::string RealMessage(int index, unsigned seed) {
  // Captures the seed by reference, so each file drawn in one message continues the sequence and
  // differs from the others.
  auto bytes = [&seed](size_t n) {
    std::string b(n, '\0');
    for (char& c : b) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    return b;
  };
  const std::string head =
      "Received: from mx.example.com by mx.example.org; Mon, 5 Jan 2026 10:00:00 +0000\r\n"
      "From: \"Alice\" <alice@example.com>\r\nTo: bob@example.org\r\nSubject: the report\r\n"
      "Date: Mon, 5 Jan 2026 10:00:00 +0000\r\nMessage-ID: <1234@example.com>\r\n"
      "MIME-Version: 1.0\r\n";
  std::string prose;
  for (int i = 0; i < 12; ++i)
    prose += "We went through the figures again and the totals now match the ledger.\r\n";
  // Odd indexes fold the charset parameter onto a continuation line, even ones keep it on the same
  // line; the prose always follows the given text.
  auto text = [&](const std::string& t) {
    return (index % 2 ? "Content-Type: text/plain;\r\n\tcharset=\"utf-8\"\r\n"
                      : "Content-Type: text/plain; charset=\"utf-8\"\r\n") +
           std::string("Content-Transfer-Encoding: 7bit\r\n\r\n") + t + "\r\n" + prose;
  };
  const std::string html =
      "Content-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\n<html><body><p style=3D\"margin:0\">The report is attached.</p>"
      "<img src=3D\"cid:logo\"><img src=3D\"cid:chart\"></body></html>\r\n";
  // Inline parts get a Content-ID equal to their name, matching the "cid:logo" and "cid:chart"
  // references in the HTML.
  auto file = [&](const std::string& type, const std::string& name, size_t size,
                  const std::string& disposition) {
    return "Content-Type: " + type + ";\r\n\tname=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: " + disposition +
           ";\r\n\tfilename=\"" + name + "\"\r\n" +
           (disposition == "inline" ? "Content-ID: <" + name + ">\r\n" : std::string()) + "\r\n" +
           kstest::MimeBase64(bytes(size));
  };
  // Writes a preamble line, opens each part with its boundary line and ends with the closing
  // boundary.
  auto multipart = [](const std::string& subtype, const std::string& b,
                      const std::vector<std::string>& parts) {
    std::string m = "Content-Type: multipart/" + subtype + ";\r\n\tboundary=\"" + b +
                    "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n";
    for (const std::string& p : parts) m += "--" + b + "\r\n" + p;
    return m + "--" + b + "--\r\n\r\n";
  };
  // A nested message with a PDF attached, used by the forward, the bounce and the digest.
  const std::string inner =
      "From: carol@example.org\r\nSubject: the report\r\nMIME-Version: 1.0\r\n" +
      multipart("mixed", "=_C",
                {text("Here it is."), file("application/pdf", "report.pdf", 20000, "attachment")});
  // Shapes by index % 20: 0 to 5 plain text, 6 to 10 text with an HTML alternative, 11 and 12
  // related with two inline images, 13 and 14 an attached PDF, 15 forward, 16 bounce, 17 digest,
  // 18 and 19 a list footer. With 40 messages, each shape occurs twice as often as its share of
  // 20.
  const int shape = index % 20;
  if (shape < 6) {
    return head +
           "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: "
           "7bit\r\n\r\n" +
           prose;
  }
  if (shape < 11) return head + multipart("alternative", "=_A", {text("Hello Bob,"), html});
  switch (shape) {
    case 11:
    case 12:
      return head + multipart("related", "=_R",
                              {multipart("alternative", "=_A", {text("Hello Bob,"), html}),
                               file("image/png", "logo", 6000, "inline"),
                               file("image/png", "chart", 30000, "inline")});
    case 13:
    case 14:
      return head + multipart("mixed", "=_M",
                              {text("The report is attached."),
                               file("application/pdf", "report.pdf", 20000, "attachment")});
    case 15:
      return head +
             multipart("mixed", "=_F",
                       {text("Forwarding this."), "Content-Type: message/rfc822\r\n\r\n" + inner});
    case 16:
      return head +
             multipart("report", "=_N",
                       {text("This is the mail system. Your message could not be delivered."),
                        "Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; "
                        "mx.example.org\r\n\r\nFinal-Recipient: rfc822; bob@example.org\r\n"
                        "Action: failed\r\nStatus: 5.1.1\r\n",
                        "Content-Type: message/rfc822\r\n\r\n" + inner});
    case 17:
      return head + multipart("digest", "=_D",
                              {"\r\nFrom: dave@example.net\r\nSubject: first\r\n\r\n" + prose,
                               "\r\n" + inner,
                               "\r\nFrom: erin@example.net\r\nSubject: last\r\n\r\n" + prose});
    default:
      return head + multipart("mixed", "=_L",
                              {multipart("alternative", "=_A", {text("Minutes below."), html}),
                               text("_____\r\nlist mailing list\r\nlist@example.net")});
  }
}

// Binary mode keeps the CRLF line ends byte for byte.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a tool and waits for it to exit, collecting its output into a string that is then
// discarded. It returns -1 when the spawn fails or the wait does not report an exit, otherwise the
// exit code.
int RunTool(const std::vector<std::string>& argv) {
  ksp::Process p = ksp::Spawn(argv, ksp::SpawnOptions{true});
  if (!p.valid()) return -1;
  std::string out;
  if (p.Wait(0xFFFFFFFFu, &out, 0) != ksp::ProcessWait::kExited) return -1;
  return p.ExitCode();
}

// Points the registry, event log and object namespace at files and names private to this run, with
// the process id in the namespace. The machine hive must exist before the first Set. The connector
// root is set to g_dir/q, where the message files are written.
void Environment() {
  char tmpl[] = "/tmp/ks-bench-avscan-XXXXXX";
  if (!mkdtemp(tmpl)) std::exit(2);
  g_dir = tmpl;
  setenv("KESTRUM_REGISTRY", (g_dir + "/hklm.db").c_str(), 1);
  ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine);  // as the installer makes it
  setenv("KESTRUM_USER_REGISTRY", (g_dir + "/hkcu.db").c_str(), 1);
  setenv("KESTRUM_EVENT_LOG", (g_dir + "/events.log").c_str(), 1);
  setenv("KESTRUM_EVENT_SYSLOG", "0", 1);
  setenv("KESTRUM_OBJECT_NAMESPACE", ("ksbench" + std::to_string(getpid())).c_str(), 1);
  std::filesystem::create_directories(g_dir + "/q/SMTP/Inbound/MESSAGES");
  Set(std::string(kRoot) + "\\Connectors", "Connector Root Directory", g_dir + "/q");
}

// Returns 2 when the library cannot be loaded and 3 when any scan or extraction step fails,
// otherwise 0 after printing the rates and ratios.
int Filter(const std::string& build) {
  const std::string db = g_dir + "/kstest.ndb";
  std::string hex;
  for (unsigned char c : std::string(kMarker)) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", c);
    hex += h;
  }
  // The body of a ClamAV .ndb line: name, target type, any offset, then the marker's bytes as
  // lowercase hex.
  Write(db, "KsTest.Marker:0:*:" + hex + "\n");
  const std::string filters = std::string(kRoot) + "\\Agents\\MTA\\Filters";
  const std::string key = filters + "\\CLAM";
  Set(key, "Antivirus Scratch Directory", g_dir + "/scratch");
  SetDword(key, "Message Handling", 0);
  Set(key, "Antivirus Agent", "clamscan");
  // [AGENT] and [FILENAME] are filled in by the filter. The command matches the one RunTool uses
  // for the clamscan-alone runs, so both sides use the same scanner and database.
  Set(key, "Antivirus Parameters", "[AGENT] --no-summary -d " + db + " [FILENAME]");
  SetDword(key, "Exit Code Enabled", 1);
  Set(key, "Exit Codes", "1");
  SetDword(key, "Exit Codes Error Inclusive", 1);

  constexpr int kMessages = 40;
  std::vector<std::string> names;
  for (int i = 0; i < kMessages; ++i) {
    names.push_back("M" + std::to_string(i));
    Write(g_dir + "/q/SMTP/Inbound/MESSAGES/" + names.back(),
          RealMessage(i, static_cast<unsigned>(i)));
  }
  // The files the filter hands the scanner: the parts, as the extraction
  // writes them, and the whole message.
  av::Attach();
  // A separate scratch folder for the PARTS filter, so these copies are made apart from the CLAM
  // filter's scratch area.
  Set(filters + "\\PARTS", "Antivirus Scratch Directory", g_dir + "/parts-scratch");
  std::vector<std::string> parts;
  std::filesystem::create_directories(g_dir + "/parts");
  for (const std::string& n : names) {
    av::CallContext ctx;
    ctx.filter = "PARTS";
    ctx.connector = "SMTP";
    ctx.message = n;
    if (!av::PrepareScratch(ctx, true)) return 3;
    const int count = av::ExtractAttachments(ctx);
    // The whole message, and the parts handed over (together in one file
    // when there are several).
    for (int k = 0; k <= count + 1; ++k) {
      const bool together = ctx.packPart > 0;
      const bool judged = k == 0 || k == ctx.packPart || k == ctx.restPart ||
                          (!together && k <= count && ctx.WasHanded(k));
      if (!judged) continue;
      parts.push_back(g_dir + "/parts/" + n + "-" + std::to_string(k));
      // Copied out because CleanupScratchArea clears the scratch area before the timed runs.
      std::filesystem::copy_file(ctx.PartPath(k), parts.back());
    }
    av::CleanupScratchArea(ctx);
  }
  ksp::Module m = ksp::LoadLibrary(build + "/lib64/avscan.so");
  if (!m) return 2;
  using Execute = int (*)(const char*, const char*, const char*, char*);
  // FilterExecute takes the filter name, message name, connector and a result buffer, and each
  // call here must return 1.
  auto filterExecute = reinterpret_cast<Execute>(ksp::GetProcAddress(m, "FilterExecute"));
  char result[1024];
  // The filter's and the scanners' console lines go to the null device.
  std::fflush(stdout);
  const int savedOut = dup(1);
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, 1);

  // Alternate the three ways three times and keep each one's best round.
  double bestFilter = 1e9, bestAlone = 1e9, bestRuns = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (const std::string& n : names) {
      if (filterExecute("CLAM", n.c_str(), "SMTP", result) != 1) return 3;
    }
    bestFilter = std::min(bestFilter, Seconds(start));
    start = std::chrono::steady_clock::now();
    for (const std::string& n : names) {
      // Exit 0 means no match; a found signature or an error stops the benchmark with 3.
      if (RunTool(
              {"clamscan", "--no-summary", "-d", db, g_dir + "/q/SMTP/Inbound/MESSAGES/" + n}) != 0)
        return 3;
    }
    bestAlone = std::min(bestAlone, Seconds(start));
    start = std::chrono::steady_clock::now();
    for (const std::string& part : parts) {
      if (RunTool({"clamscan", "--no-summary", "-d", db, part}) != 0) return 3;
    }
    bestRuns = std::min(bestRuns, Seconds(start));
  }
  ksp::FreeLibrary(m);
  std::fflush(stdout);
  dup2(savedOut, 1);
  close(devNull);
  close(savedOut);
  std::printf("FilterExecute: %.1f messages/s; clamscan alone: %.1f messages/s\n",
              kMessages / bestFilter, kMessages / bestAlone);
  // Filter time over the time of the scanner runs on the copied files. For example, 10 s against
  // 9.5 s gives 1.05, the filter's own share beyond the scanner.
  std::printf("ratio avscan_filter_vs_clamscan = %.2f (goal <= 1.1)\n", bestFilter / bestRuns);
  // Files copied per message: the whole message plus the parts handed over. For example, 80 files
  // over 40 messages gives 2.00.
  std::printf(
      "scanner runs per message: %.2f (the parts handed over, together when several, + the whole "
      "message)\n",
      static_cast<double>(parts.size()) / kMessages);
  // Filter time over a single scanner run per raw message.
  std::printf("ratio avscan_filter_vs_clamscan_per_message = %.2f (goal <= 2.2)\n",
              bestFilter / bestAlone);
  return 0;
}

// Twelve messages with five attachments of 400000 bytes each; ExtractAttachments must return 6 for
// every one, otherwise the benchmark returns 3.
int Extract() {
  av::Attach();
  const std::string filters = std::string(kRoot) + "\\Agents\\MTA\\Filters";
  Set(filters + "\\X", "Antivirus Scratch Directory", g_dir + "/scratch");
  constexpr int kMessages = 12;
  std::vector<std::string> names;
  uintmax_t total = 0;
  for (int i = 0; i < kMessages; ++i) {
    names.push_back("E" + std::to_string(i));
    // Seeds start at 99 so the messages differ from one another.
    const std::string m = Message(5, 400000, static_cast<unsigned>(i) + 99);
    total += m.size();
    Write(g_dir + "/q/SMTP/Inbound/MESSAGES/" + names.back(), m);
  }
  double bestOurs = 1e9, bestRipmime = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (const std::string& n : names) {
      av::CallContext ctx;
      ctx.filter = "X";
      ctx.connector = "SMTP";
      ctx.message = n;
      if (!av::PrepareScratch(ctx, true) || av::ExtractAttachments(ctx) != 6) return 3;
      av::CleanupScratchArea(ctx);
    }
    bestOurs = std::min(bestOurs, Seconds(start));
    start = std::chrono::steady_clock::now();
    for (const std::string& n : names) {
      const std::string out = g_dir + "/ripmime-" + n;
      std::filesystem::create_directories(out);
      // Each message gets its own output folder, removed after the run, so files do not pile up
      // across messages and rounds.
      if (RunTool({"ripmime", "-i", g_dir + "/q/SMTP/Inbound/MESSAGES/" + n, "-d", out}) != 0)
        return 3;
      std::filesystem::remove_all(out);
    }
    bestRipmime = std::min(bestRipmime, Seconds(start));
  }
  // Megabytes of whole message, base64 included, per second. The ratio is ripmime's time over
  // ours, so 1.25 means the extraction took 0.8 s where ripmime took 1 s.
  const double mb = static_cast<double>(total) / 1e6;
  std::printf("extraction: %.1f MB/s; ripmime: %.1f MB/s\n", mb / bestOurs, mb / bestRipmime);
  std::printf("ratio avscan_extract_vs_ripmime = %.2f (goal >= 1.0)\n", bestRipmime / bestOurs);
  return 0;
}

}  // namespace

// Exit codes: 2 for bad usage or an unknown mode, otherwise the mode's result. Environment runs
// and the temporary folder is removed in every mode, the unknown one included.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_avscan filter|extract BUILD_DIR\n");
    return 2;
  }
  Environment();
  const std::string mode = argv[1];
  const int r = mode == "filter"    ? Filter(std::filesystem::absolute(argv[2]).string())
                : mode == "extract" ? Extract()
                                    : 2;
  std::filesystem::remove_all(g_dir);
  return r;
}
