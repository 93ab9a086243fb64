#!/bin/sh
# Fails when a module file calls the operating system itself: only platform/
# (and the tools, stand-ins, tests, benchmarks and fuzz targets) may include an
# OS header or call the system directly; modules go through ksp.
# Usage: check_os_calls.sh SOURCE_DIR
set -u
. "$(dirname "$0")/module_files.sh"
src=${1:?source folder}
cd "$src" || exit 2

files=$(module_files platform)
[ -n "$files" ] || { echo "no module sources found under $src"; exit 2; }

headers='unistd|sys/stat|fcntl|dirent|sys/file|pthread|dlfcn|sys/socket|sys/mman|pwd|grp|sys/wait|sys/types|netdb|netinet/[a-z_]+|arpa/inet|poll|signal|spawn|sys/time|sys/select|sys/uio|sys/statvfs|termios'
calls='open|openat|creat|close|read|write|pread|pwrite|lseek|fsync|fdatasync|ftruncate|truncate|opendir|fdopendir|readdir|closedir|unlink|unlinkat|rmdir|mkdir|mkdirat|rename|renameat|link|symlink|readlink|stat|lstat|fstat|fstatat|statx|chmod|fchmod|chown|fchown|access|flock|fcntl|dup|dup2|pipe|getpid|getppid|getuid|geteuid|getpwuid_r|getpwnam_r|gethostname|sysconf|isatty|dlopen|dlsym|dlclose|socket|connect|bind|listen|accept|send|recv|mmap|munmap|clock_gettime|gettimeofday|nanosleep|usleep|sleep|fork|execv|execvp|execl|waitpid|kill|posix_spawn|time|localtime_r|gmtime_r|fileno|fdopen'

status=0
inc=$(grep -n -H -E "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($headers)\.h>" $files)
if [ -n "$inc" ]; then
  echo "OS headers included outside the platform layer:"
  echo "$inc"
  status=1
fi
# A direct call: the name as a free function (not a member, not qualified by
# another namespace than the global or std one), followed by "(". Comments
# and string literals are blanked first; declarations of such names are not
# calls.
# One perl process reads every file.
direct=$(perl -ne 's{//.*$}{}; s/"(?:[^"\\]|\\.)*"/""/g;
  print "$ARGV:$.:$_" if /(?<![\w.>:])(?:::|std::)?\b(?:(?:'"$calls"')\s*\((?!\s*\))|(?:getpid|getppid|getuid|geteuid|fork)\s*\(\s*\))/ &&
    !/(?:\w|>|&|\*)\s+(?:'"$calls"')\s*\([^)]*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:[{;]|$)/;
  close ARGV if eof' $files)
if [ -n "$direct" ]; then
  echo "direct operating-system calls outside the platform layer:"
  echo "$direct"
  status=1
fi
[ $status -eq 0 ] && echo "no OS calls outside the platform layer ($(echo "$files" | wc -l) files)"
exit $status
