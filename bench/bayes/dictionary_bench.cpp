// Dictionary load and save of 200,000 tokens (the text format) against
// bogoutil loading (-l) and dumping (-d) a word list of the same tokens.
// Prints the times, then the ratio of the summed times (lower is better).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bayes/console.h"
#include "bayes/dictionary.h"
#include "bayes/dictionary_files.h"

// The process environment, passed to posix_spawnp so that bogoutil runs with this program's
// variables.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A console sink that drops the engine's texts, so that no printing falls inside the timed calls.
void Discard(void*, const char*, size_t) {}

// Runs a shell-free command with stdin and stdout redirected to files; seconds.
double Timed(std::vector<std::string> args, const std::string& in, const std::string& out) {
  std::vector<char*> argv;
  // The argv pointers point into args, which is taken by value and so outlives the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty in, the child reads this process's own standard input.
  if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The clock starts before the spawn, so each time includes bogoutil's start-up.
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", argv[0]);
    std::exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  // A signal or a nonzero exit status ends the whole run with status 2.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(2);
  }
  return Seconds(start);
}

}  // namespace

int main() {
  bayes::SetConsoleSink(&Discard, nullptr);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ksbench-dict-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string ours = (dir / "dict.txt").string();
  const std::string words = (dir / "words.txt").string();
  const std::string db = (dir / "wordlist.db").string();

  // 200,000 distinct tokens of 4 to 20 letters and digits in random order.
  constexpr int kTokens = 200000;
  // A fixed seed makes every run build the same tokens.
  std::mt19937 rng(42);
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto dict = std::make_unique<bayes::BayesDictionary>();
  bayes::ResetDictionaryHeader(*dict);
  std::string bogo = ".MSG_COUNT 5000 5000 20261214\n";
  // Duplicate tokens add no slot, so the loop runs until kTokens distinct tokens are held.
  while (dict->usedSlots < kTokens) {
    std::string t;
    // The length is 4 plus 0 to 16, so 4 to 20 letters.
    const int len = 4 + static_cast<int>(rng() % 17);
    // The modulus is 62, which keeps the alphabet's closing NUL out of the tokens.
    for (int i = 0; i < len; ++i) t.push_back(alphabet[rng() % 62]);
    const int spam = static_cast<int>(rng() % 50), ham = static_cast<int>(rng() % 50);
    const int before = dict->usedSlots;
    bayes::AddLoadedToken(*dict, t.c_str(), t.size(), ham, spam);
    // Only a token that took a new slot goes to the word list, so both sides hold the same tokens;
    // the list writes spam before ham.
    if (dict->usedSlots != before)
      bogo += t + " " + std::to_string(spam) + " " + std::to_string(ham) + " 20261214\n";
  }
  // These counts match the word list's .MSG_COUNT line.
  dict->spamMessages = 5000;
  dict->hamMessages = 5000;
  std::snprintf(dict->path, sizeof dict->path, "%s", ours.c_str());
  {
    FILE* f = std::fopen(words.c_str(), "w");
    std::fwrite(bogo.data(), 1, bogo.size(), f);
    std::fclose(f);
  }

  // Best of three for each side.
  double save = 1e9, load = 1e9, bload = 1e9, bdump = 1e9;
  // Each figure keeps its smallest time over the three rounds.
  for (int round = 0; round < 3; ++round) {
    Clock::time_point start = Clock::now();
    bayes::SaveDictionary(*dict);
    save = std::min(save, Seconds(start));
    auto loaded = std::make_unique<bayes::BayesDictionary>();
    start = Clock::now();
    bayes::LoadDictionary(*loaded, ours.c_str());
    load = std::min(load, Seconds(start));
    // A short load would make the times meaningless, so it ends the run.
    if (loaded->usedSlots != kTokens) {
      std::fprintf(stderr, "loaded %d tokens\n", loaded->usedSlots);
      return 2;
    }
    // Removing the database makes each -l build a new one rather than add to the last round's.
    std::filesystem::remove(db);
    bload = std::min(bload, Timed({"bogoutil", "-l", db}, words, "/dev/null"));
    bdump = std::min(bdump, Timed({"bogoutil", "-d", db}, "", (dir / "dump.txt").string()));
  }
  std::filesystem::remove_all(dir);
  std::printf("dictionary of %d tokens (text format)\n", kTokens);
  std::printf("engine: load %.3f s, save %.3f s\n", load, save);
  std::printf("bogoutil: -l %.3f s, -d %.3f s\n", bload, bdump);
  // For example, load 0.30 plus save 0.20 over -l 0.40 plus -d 0.10 prints 1.00.
  std::printf("ratio bayes_dictionary_load_save_vs_bogoutil = %.2f (goal <= 1.00)\n",
              (load + save) / (bload + bdump));
  return 0;
}
