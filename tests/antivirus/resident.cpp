// resident: a stand-in for an on-access scanner. Watches a folder tree with
// inotify and removes every file that holds the test marker as soon as it has
// been written. New folders are watched as they appear, and the files they
// already hold are looked at then, so nothing written before the watch is
// missed.
//   resident ROOT READYFILE     (creates READYFILE once watching; runs until killed)
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

int g_fd = -1;
std::map<int, std::string> g_watches;

void Check(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().find("KSTEST-VIRUS-MARKER-") != std::string::npos) unlink(path.c_str());
}

void Watch(const std::string& dir) {
  const int wd =
      inotify_add_watch(g_fd, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
  if (wd < 0) return;
  g_watches[wd] = dir;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        Watch(path);
      } else if (S_ISREG(st.st_mode)) {
        Check(path);
      }
    }
    closedir(d);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_fd = inotify_init1(IN_CLOEXEC);
  if (g_fd < 0) return 1;
  Watch(argv[1]);
  std::ofstream(argv[2]) << "ready\n";
  alignas(struct inotify_event) char buf[65536];
  for (;;) {
    const ssize_t n = read(g_fd, buf, sizeof buf);
    if (n <= 0) continue;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + e->len;
      auto it = g_watches.find(e->wd);
      if (it == g_watches.end() || e->len == 0) continue;
      const std::string path = it->second + "/" + e->name;
      if (e->mask & IN_ISDIR) {
        if (e->mask & (IN_CREATE | IN_MOVED_TO)) Watch(path);
      } else if (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
        Check(path);
      }
    }
  }
}
