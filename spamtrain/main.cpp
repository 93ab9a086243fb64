// spamtrain: drives the Bayesian engine from the command line.
//
//   spamtrain -c dictionary spampath hampath   create a dictionary
//   spamtrain -v dictionary messagepath        verify a folder of messages
//   spamtrain -s dictionary message            score one message
//   spamtrain -m dictionary spampath hampath   merge folders into a dictionary
//   spamtrain -r                               running filters reload
//   spamtrain -w                               the training filter saves
//   spamtrain -p dictionary                    prune a dictionary
//
// The exit status is 1 in every case: the output is the program's interface.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bayes/classify.h"
#include "bayes/console.h"
#include "bayes/dictionary.h"
#include "bayes/dictionary_files.h"
#include "bayes/maintenance.h"
#include "bayes/settings.h"
#include "ks/module.h"
#include "ksp/process.h"

KS_MODULE_IDENTITY("Spam Filter", "KSD")

namespace {

// On a terminal, control bytes that dictionary tokens may carry from mail are
// shown escaped, so message content cannot drive the administrator's terminal.
// Redirected output keeps the bytes as they are.
void TerminalSink(void* /*context*/, const char* data, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void PrintUsage() {
  using bayes::ConsoleWrite;
  ConsoleWrite("Usage: spamtrain [options] [dictionary, paths]\n\n");
  ConsoleWrite("    -c dictionary spampath hampath \n\tCreate Dictionary\n");
  ConsoleWrite(
      "    -v dictionary messagepath \n\tVerify messages in the folder against the nominated "
      "Dictionary\n");
  ConsoleWrite(
      "    -s dictionary message \n\tScore a single message against the nominated Dictionary\n");
  ConsoleWrite(
      "    -m dictionary spampath hampath \n\tMerge Spam and NoSpam folders into nominated "
      "Dictionary\n");
  ConsoleWrite("    -r \n\tNotifies spam Filter to reload all dictionaries\n");
  ConsoleWrite("    -w \n\tNotifies MTA to save out current dictionary being trained\n");
  ConsoleWrite("    -p dictionary \n\tPrunes the Dictionary to allow insertion of more words\n");
  ConsoleWrite("\n");
}

void Signal(const char* valueName) {
  std::string error;
  const uint32_t status = bayes::SignalFilters(valueName, &error);
  if (status != 0) {
    bayes::ConsolePrintf("Error: could not write %s (error %lu: %s)\n", valueName,
                         static_cast<unsigned long>(status), error.c_str());
  }
}

int Run(int argc, char** argv) {
  using bayes::ConsolePrintf;
  using bayes::ConsoleWrite;
  ConsoleWrite("Spam Training Command Line Utility. Version 3.5\n");
  ConsoleWrite("Trains, tests and maintains the dictionaries of the Bayesian spam filter.\n");
  ConsoleWrite("\n");
  if (argc <= 1) {
    PrintUsage();
    return 1;
  }
  if (!bayes::LoadSettings()) {
    // Training or scoring with default settings would give other results than
    // the filter's, silently.
    ConsolePrintf("Error: the filter's settings could not be read (registry error %u)\n",
                  bayes::Engine().settingsFault.load());
    return 1;
  }
  const std::string option = argv[1];
  auto dict = std::make_unique<bayes::BayesDictionary>();
  if (option == "-s" && argc == 4) {
    ConsolePrintf("Testing %s against dictionary %s\n", argv[3], argv[2]);
    bayes::LoadDictionary(*dict, argv[2]);
    char result[1024];
    bayes::ScoreMessageFile(*dict, argv[3], result, sizeof result);
    ConsolePrintf("Result=%s\n", result);
    bayes::UnloadDictionary(*dict);
  } else if (option == "-c" && argc == 5) {
    ConsolePrintf("Creating %s from Spam=%s and NoSpam=%s\n", argv[2], argv[3], argv[4]);
    bayes::CreateDictionary(*dict, argv[3], argv[4], argv[2]);
  } else if (option == "-v" && argc == 4) {
    ConsolePrintf("Verify %s against directory =%s\n", argv[2], argv[3]);
    bayes::LoadDictionary(*dict, argv[2]);
    bayes::VerifyFolder(*dict, argv[3]);
    bayes::UnloadDictionary(*dict);
  } else if (option == "-m" && argc == 5) {
    ConsolePrintf("Merge %s from Spam=%s and NoSpam=%s\n", argv[2], argv[3], argv[4]);
    bayes::MergeIntoDictionary(*dict, argv[3], argv[4], argv[2]);
  } else if (option == "-r" && argc == 2) {
    ConsoleWrite("Notifying clients to reload\n");
    Signal(bayes::kVarReloadSignal);
  } else if (option == "-w" && argc == 2) {
    ConsoleWrite("Notifying MTA to save out current dictionary\n");
    Signal(bayes::kVarSaveSignal);
  } else if (option == "-p" && argc == 3) {
    ConsolePrintf("Prune %s \n", argv[2]);
    bayes::PruneDictionary(*dict, argv[2]);
  } else {
    PrintUsage();
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (ksp::IsTerminal(ksp::StdStream::kOutput)) bayes::SetConsoleSink(&TerminalSink, nullptr);
  int status = 1;
  try {
    status = Run(argc, argv);
  } catch (const std::exception& e) {
    bayes::ConsolePrintf("Error: %s\n", e.what());
  }
  bayes::ConsoleFlush();
  std::fflush(stdout);
  return status;
}
