#!/usr/bin/env bash
# Fails on any system call in src/ outside the host seam's implementation
# (src/services/host_calls.cc): every call to the host goes through host(),
# so a test's fake can fail each. A grep for the C library's calls that enter
# the kernel, as free functions (open(, ::open(, std::rename(); a call made
# through host() or on an object is a member call and passes. The few uses
# outside the seam that are meant are allowed below, each with its reason.
# Then fails when anything but the directory cache changes the current
# directory through the host.
# Used by .ci/run; can be run by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

calls='open|openat|creat|close|read|write|pread|pwrite|lseek|fstat|stat|lstat|fstatat|'\
'ftruncate|truncate|dup|dup2|dup3|fcntl|ioctl|chdir|fchdir|mkdir|mkdirat|rmdir|unlink|'\
'unlinkat|link|linkat|symlink|rename|renameat|renameat2|fsync|fdatasync|chmod|fchmod|chown|'\
'fchown|getcwd|flistxattr|fgetxattr|fsetxattr|listxattr|getxattr|setxattr|utimensat|futimens|opendir|fdopendir|readdir|closedir|dirfd|statfs|fstatfs|'\
'inotify_init|inotify_init1|inotify_add_watch|isatty|tcgetattr|tcsetattr|poll|select|'\
'sigaction|signal|sigprocmask|pthread_sigmask|sigpending|raise|kill|getpid|getppid|getuid|'\
'geteuid|getgid|getegid|clock_gettime|gettimeofday|time|getrandom|uname|malloc|calloc|'\
'realloc|free|mmap|munmap|exit|_exit|_Exit|fork|execve|waitpid|pipe|umask|access|'\
'fopen|fclose|fwrite|fputs|fputc|puts|printf|fprintf|fflush'

# file:call  reason
allowed='
src/services/run_control.cc:_Exit   the end of a run whose host exit_process returned
src/check/main.cc:fprintf           kestrel-check writes its messages through C stdio
src/check/main.cc:fputs             kestrel-check writes its usage text through C stdio
src/check/main.cc:fflush            kestrel-check checks its report reached standard output
src/check/file_steps.cc:fprintf     --prepare writes its messages through C stdio
'

found=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  rest=${rest#*:}
  # The code of the line, without a trailing comment; a member of the seam
  # declared over (a layer over the host) is no call, its body may hold one.
  code=${rest%%//*}
  [[ "$code" =~ \)[[:space:]]*override ]] && code=${code#*override}
  while IFS= read -r call; do
    if ! grep -qE "^${file}:${call}[[:space:]]" <<<"$allowed"; then
      echo "system call outside the host seam: $hit"
      found=1
    fi
  done < <(grep -oE "(^|[^A-Za-z0-9_.>:])(::|std::)?($calls)[[:space:]]*\(" <<<"$code" |
    sed -E 's/^[^A-Za-z_:]*//; s/^(::|std::)//; s/[[:space:]]*\($//')
done < <(git ls-files 'src/*.cc' 'src/*.h' |
  grep -v -e '^src/services/host_calls\.cc$' -e '^src/services/host_calls\.h$' |
  xargs grep -nE "(^|[^A-Za-z0-9_.>:])(::|std::)?($calls)[[:space:]]*\(" |
  grep -vE '^[^:]*:[0-9]+:[[:space:]]*//')

if [ "$found" -ne 0 ]; then
  echo "check_host_seam: call the host through host() (src/services/host_calls.h)" >&2
  exit 1
fi
echo "no system call in src/ outside the host seam"

# The current directory changes only through the directory cache
# (change_directory in directory_cache.h), so that the cache follows it.
moves=$(git ls-files 'src/*.cc' 'src/*.h' |
  grep -v -e '^src/services/host_calls\.cc$' -e '^src/services/host_calls\.h$' \
    -e '^src/services/directory_cache\.cc$' |
  xargs grep -nE 'host\(\)\.f?chdir[[:space:]]*\(' | grep -vE '^[^:]*:[0-9]+:[[:space:]]*//' || true)
if [ -n "$moves" ]; then
  echo "$moves"
  echo "check_host_seam: change the current directory through change_directory (directory_cache.h)" >&2
  exit 1
fi
echo "the current directory changes only through the directory cache"
