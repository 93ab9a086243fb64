// Runs tests/remote/peer.py as a child process and reads its transcript.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ks_test_env.h"

namespace kstest {

inline std::string SourceDir() {
  const char* d = std::getenv("KS_SOURCE_DIR");
#ifdef KS_SOURCE_DIR
  if (!d) d = KS_SOURCE_DIR;
#endif
  return d ? d : ".";
}

inline std::string RemoteScript(const std::string& name) {
  return SourceDir() + "/tests/remote/" + name;
}

// One message or connection event of the transcript.
struct PeerEntry {
  int conn = 0;
  std::string msg;     // the message text, empty for events
  std::string event;   // "open" or "closed", empty for messages
  std::string params;  // the decoded parameters as the peer printed them (JSON)
};

class ScriptedPeer {
 public:
  // script: the JSON script of peer.py; bind: the loopback address to listen on.
  ScriptedPeer(const std::string& transcriptPath, const std::string& script,
               const std::string& bind = "127.0.0.2", int port = 0)
      : transcript_(transcriptPath) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::string peer = RemoteScript("peer.py");
      std::string portText = std::to_string(port);
      execlp("python3", "python3", "-B", "-I", "-S", peer.c_str(), "--bind", bind.c_str(), "--port",
             portText.c_str(), "--script", script.c_str(), "--transcript", transcriptPath.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    if (f && fgets(line, sizeof line, f)) port_ = std::atoi(line);
    if (f) fclose(f);
  }
  ~ScriptedPeer() { Stop(); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }
  bool ok() const { return port_ > 0; }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      // A peer that does not end within two seconds is killed outright.
      bool ended = false;
      for (int i = 0; i < 200 && !ended; ++i) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
  }

  // The transcript so far. Waits up to waitMs for at least minEntries entries.
  std::vector<PeerEntry> Entries(size_t minEntries = 0, int waitMs = 2000) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      std::vector<PeerEntry> entries = Parse();
      if (entries.size() >= minEntries || std::chrono::steady_clock::now() > deadline)
        return entries;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Only the messages, in order.
  std::vector<std::string> Messages(size_t minMessages = 0, int waitMs = 2000) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      std::vector<std::string> msgs;
      for (const PeerEntry& e : Parse())
        if (e.event.empty()) msgs.push_back(e.msg);
      if (msgs.size() >= minMessages || std::chrono::steady_clock::now() > deadline) return msgs;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // A small reader for the peer's own JSON lines (strings with \" \\ \n \uXXXX).
  static std::string Field(const std::string& line, const std::string& name) {
    std::string key = "\"" + name + "\": ";
    size_t at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    if (line[at] == '{') return line.substr(at, line.find('}', at) - at + 1);
    if (line[at] != '"') {
      size_t end = line.find_first_of(",}", at);
      return line.substr(at, end - at);
    }
    std::string out;
    for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\') {
        out += line[i];
        continue;
      }
      char e = line[++i];
      if (e == 'n')
        out += '\n';
      else if (e == 't')
        out += '\t';
      else if (e == 'r')
        out += '\r';
      else if (e == 'u') {
        out += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
        i += 4;
      } else
        out += e;
    }
    return out;
  }

  std::vector<PeerEntry> Parse() const {
    std::vector<PeerEntry> entries;
    std::ifstream in(transcript_, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      PeerEntry e;
      e.conn = std::atoi(Field(line, "conn").c_str());
      e.msg = Field(line, "msg");
      e.event = Field(line, "event");
      e.params = Field(line, "params");
      entries.push_back(e);
    }
    return entries;
  }

  std::string transcript_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kstest
