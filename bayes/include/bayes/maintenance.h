// Whole-dictionary operations for the training tool: create a dictionary from a
// folder of spam and a folder of ham messages, merge such folders into an
// existing dictionary, prune, verify a folder of messages, and signal running
// filters to reload. Folders are listed in name order (letter case ignored, as
// the original file system lists them); only regular files count as messages.
// Results: the whole-dictionary operations return 1; what went wrong on the
// way (a folder that cannot be listed, an unreadable message, a failed save)
// is written to the console sink (console.h), not returned. CountFiles and
// VerifyFolder return counts (0 for a folder that cannot be listed);
// ListMessageFiles gives no list then.
// Thread safety: the dictionary functions need the caller's serialisation; they
// are meant for the training tool's single thread.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "bayes/dictionary.h"

namespace bayes {

// The message files of a folder, sorted; nothing when it cannot be listed.
std::optional<std::vector<std::string>> ListMessageFiles(const char* folder);

int CountFiles(const char* folder);
int TrainFromFolders(BayesDictionary& dict, const char* spamFolder, const char* hamFolder);
int CreateDictionary(BayesDictionary& dict, const char* spamFolder, const char* hamFolder,
                     const char* path);
int MergeIntoDictionary(BayesDictionary& dict, const char* spamFolder, const char* hamFolder,
                        const char* path);
int PruneDictionary(BayesDictionary& dict, const char* path);
// Number of files scored.
int VerifyFolder(BayesDictionary& dict, const char* folder);
// Writes "Bayesian-Reload" = 1; returns 1. The status variant gives the
// registry write's status and its error text.
int SignalDictionaryReload();
uint32_t SignalFilters(const char* valueName, std::string* errorText);

}  // namespace bayes
