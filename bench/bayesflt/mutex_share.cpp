// The part of a scan that the filter does under its update mutex: times the
// parse-and-tokenise step (outside the mutex) and the classification step
// (inside it, with a real named mutex taken and released) for every message,
// on one thread, with the engine the filter is built from.
//
//   bench_bayesflt_share DICTIONARY LISTFILE [ROUNDS]
//
// The engine's console texts go to standard output; the figures go to standard
// error as "messages N prepare_us X classify_us Y".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bayes/classify.h"
#include "bayes/dictionary_files.h"
#include "bayes/settings.h"
#include "ksp/handle.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_bayesflt_share DICTIONARY LISTFILE [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::vector<std::string> files;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) files.push_back(line);
  }
  bayes::LoadSettings();
  auto dict = std::make_unique<bayes::BayesDictionary>();
  bayes::LoadDictionary(*dict, argv[1]);
  dict->updateMutex = ksp::CreateMutex("bayesfltShareBench", false);

  using Clock = std::chrono::steady_clock;
  Clock::duration prepare{}, classify{};
  size_t n = 0;
  auto message = std::make_unique<bayes::MessageTokens>();
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& f : files) {
      bayes::ScoreResult score;
      const auto t0 = Clock::now();
      const bool ok = bayes::PrepareMessageScore(*dict, f.c_str(), *message, score);
      const auto t1 = Clock::now();
      if (ok) bayes::ClassifyMessage(*dict, *message, score);
      const auto t2 = Clock::now();
      if (ok) bayes::FreeMessageTokens(*message);
      prepare += t1 - t0;
      classify += t2 - t1;
      ++n;
    }
  }
  std::fflush(stdout);
  const auto us = [n](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(n);
  };
  std::fprintf(stderr, "messages %zu prepare_us %.3f classify_us %.3f\n", n, us(prepare),
               us(classify));
  ksp::CloseHandle(dict->updateMutex);
  dict->updateMutex = nullptr;
  return 0;
}
