// fakescan: tiny command-line scanners for what clamscan cannot show.
//   fakescan exit CODE FILE        exits with CODE
//   fakescan sleep MS FILE         sleeps MS milliseconds, exits 0
//   fakescan forksleep FILE        leaves a sleeping child behind, then sleeps
//   fakescan chatty BYTES NAME FILE  prints BYTES filler bytes, then "FOUND: NAME\r\n"
//   fakescan single LOG FILE       appends "begin" and "end" lines around a 100 ms nap
//   fakescan remove FILE           deletes FILE when it holds the test marker
//   fakescan args OUT ARG...       writes each argument on its own line to OUT
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {
void Append(const char* path, const std::string& line) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  flock(fd, LOCK_EX);
  (void)!write(fd, line.data(), line.size());
  close(fd);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "exit") return std::atoi(argv[2]);
  if (mode == "signal") return std::raise(std::atoi(argv[2]));
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
  if (mode == "forksleep") {
    if (fork() == 0) {
      execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(1);
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (mode == "chatty" && argc >= 4) {
    const long n = std::atol(argv[2]);
    std::string filler(static_cast<size_t>(n), 'x');
    std::fwrite(filler.data(), 1, filler.size(), stdout);
    std::printf("FOUND: %s\r\n", argv[3]);
    return 1;
  }
  if (mode == "single" && argc >= 4) {
    Append(argv[2], "begin\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Append(argv[2], "end\n");
    return 0;
  }
  if (mode == "remove") {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("KSTEST-VIRUS-MARKER-") != std::string::npos) unlink(argv[2]);
    return 0;
  }
  if (mode == "args") {
    std::ofstream out(argv[2]);
    for (int i = 3; i < argc; ++i) out << argv[i] << '\n';
    return 0;
  }
  return 2;
}
