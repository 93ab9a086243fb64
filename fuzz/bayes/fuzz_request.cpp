// Fuzzes the filter plug-in's request text: KS_Execute of the module's own code
// with requests that really score. The module works inside a private folder
// with a private registry: a small dictionary, markup on (the score header is
// written into the message) and auto-training on, with good-sender and
// spam-trap lists that the prepared command files match.
// Input: byte 0 chooses one of the prepared messages (bits 0-1) and command
// files (bits 2-3, 3: none); the harness puts their absolute paths first in the
// request, and the rest of the input follows as it is (further tags such as
// ACTION, or text). Bits 4-5 choose the calculation mode, so each combiner of
// the classifier scores (3 takes the default branch); bit 6 raises the reload
// signal (the dictionary file, written afresh, is loaded again) and moves the
// clock past the training interval, so the queue of TRAIN-SPAM and TRAIN-HAM
// requests is flushed into the dictionary; bit 7 raises the save signal (the
// dictionary is written back by the next auto-training). Requests whose own part could name a path
// outside the folder are not run, as they could touch files of the machine: a "\" or ".." anywhere,
// or a "/" inside a tag's value (the text between <NAME> and the next
// </NAME>; the closing tags themselves hold a "/").
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bayes/settings.h"
#include "bayes/training.h"
#include "fuzz_common.h"
#include "ks/module.h"
#include "ksp/registry.h"
#include "ksp/time.h"

extern "C" int KS_Initialize(const char* request, void*, void*, void*);
extern "C" int KS_Execute(const char* request, int, char* result, int* resultLength);

namespace {

constexpr char kDictionary[] =
    "Token\t10\t10\r\nfree\t9\t1\r\nmoney\t8\t1\r\nclick\t7\t2\r\nmeeting\t1\t9\r\n"
    "agenda\t1\t8\r\nlunch\t2\t7\r\nhello\t3\t5\r\n";
// The messages are written again before every request: markup rewrites them.
constexpr const char* kMessages[] = {
    "Subject: free money\r\n\r\nclick here for free money now\r\n",
    "From: alice@good.example\r\nSubject: agenda\r\n\r\nmeeting agenda for lunch\r\n",
    ("Subject: hello\r\nContent-Type: text/html\r\n\r\n<html><b>free</b> lunch "
     "<a href=\"http://x.example/\">click</a></html>\r\n"),
    "X-Bayesian-Score: 1\r\nSubject: =?ISO-8859-1?Q?caf=E9?=\r\n\r\nhello hello money\r\n",
};
constexpr const char* kCommandFiles[] = {
    "Sender=[SMTP:alice@good.example]\r\nAuthenticationStatus=1\r\n",
    "Sender=[SMTP:x@else.example]\r\nRecipients=[SMTP:trap@spam.example]\r\n",
    "Sender=[SMTP:carol@else.example]\r\nAuthenticationStatus=0\r\n",
};

bool MayNamePathOutside(const std::string& request) {
  if (request.find_first_of('\\') != std::string::npos || request.find("..") != std::string::npos) {
    return true;
  }
  for (size_t open = request.find('<'); open != std::string::npos;
       open = request.find('<', open + 1)) {
    const size_t end = request.find('>', open + 1);
    if (end == std::string::npos) break;
    const std::string name = request.substr(open + 1, end - open - 1);
    if (!name.empty() && name[0] == '/') continue;
    const size_t close = request.find("</" + name + ">", end + 1);
    if (close == std::string::npos) continue;
    if (request.find('/', end + 1) < close) return true;
  }
  return false;
}

std::string Write(const char* name, const char* text) {
  return bayes::fuzz::WriteInput(name, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

void Prepare() {
  const std::string& folder = bayes::fuzz::PrivateFolder();
  setenv("KESTRUM_REGISTRY", (folder + "/hklm.db").c_str(), 1);
  setenv("KESTRUM_EVENT_LOG", (folder + "/events.log").c_str(), 1);
  setenv("KESTRUM_EVENT_SYSLOG", "0", 1);
  setenv("KESTRUM_OBJECT_NAMESPACE", ("ksfuzz" + std::to_string(getpid())).c_str(), 1);
  // An installed system's machine hive, made empty as the installer leaves it.
  if (ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine) != 0) std::abort();
  if (chdir(folder.c_str()) != 0) std::abort();
  ksp::reg::Key filter = ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, bayes::MtaFilterKey(),
                                               ks::kRegistryFlavour);
  filter.SetDword(bayes::kVarMarkupStatus, 1);
  filter.SetDword(bayes::kVarTrainingMode, 1);
  filter.SetString(bayes::kVarGoodMailAddresses, "*@good.example");
  filter.SetString(bayes::kVarKnownSpammerAddresses, "[SMTP:trap@spam.example]");
  for (size_t i = 0; i < 3; ++i)
    Write(("c" + std::to_string(i) + ".cmd").c_str(), kCommandFiles[i]);
  const std::string dictionary = Write("dict.txt", kDictionary);
  if (KS_Initialize(("<FILENAME>" + dictionary + "</FILENAME>").c_str(), nullptr, nullptr,
                    nullptr) != 1)
    std::abort();
  // A flush is due whenever the clock has moved on by a second or more.
  bayes::Engine().autoTrainInterval.store(0);
}

void Signal(const char* name) {
  ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, bayes::MtaFilterKey(), ks::kRegistryFlavour)
      .SetDword(name, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bayes::fuzz::QuietConsole();
  static const bool ready = (Prepare(), true);
  (void)ready;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (MayNamePathOutside(rest)) return 0;
  const size_t m = data[0] & 3, c = (data[0] >> 2) & 3;
  bayes::Engine().calculationMode.store((data[0] >> 4) & 3);
  const std::string message = Write(("m" + std::to_string(m) + ".eml").c_str(), kMessages[m]);
  char result[1024];
  int length = sizeof result;
  if (data[0] & 0x40) {
    // A verdict queued first, trained by the flush that the request below runs.
    const std::string verdict = std::string("<ACTION>TRAIN-") + (m & 1 ? "HAM" : "SPAM") +
                                "</ACTION><FILENAME>" + message + "</FILENAME>";
    if (KS_Execute(verdict.c_str(), 0, result, &length) != 1) __builtin_trap();
    Write("dict.txt", kDictionary);
    Signal(bayes::kVarReloadSignal);
    ksp::testclock::Advance(1500);
  }
  if (data[0] & 0x80) Signal(bayes::kVarSaveSignal);
  std::string request = "<FILENAME>" + message + "</FILENAME>";
  if (c < 3)
    request +=
        "<CMDFILE>" + bayes::fuzz::PrivateFolder() + "/c" + std::to_string(c) + ".cmd</CMDFILE>";
  request += rest;
  length = sizeof result;
  if (KS_Execute(request.c_str(), 0, result, &length) != 1) __builtin_trap();
  if (::strnlen(result, sizeof result) >= sizeof result) __builtin_trap();
  return 0;
}
