// Lists directories of 1,000 and 100,000 entries through fs_list's own code
// (read, sort, JSON written out), through the floor of that work (one pass
// of readdir and one fstatat per entry, nothing else) and through
// `ls -l --group-directories-first`, on the same directories in the same
// run, and prints time ratios and peak memory.
//
//   bench_fs_list [scratch-dir]     (default: the system's temporary directory)
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "src/commands/fs_list.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Mixed-case names of mixed lengths, a tenth of them directories, some
// non-ASCII, so both the ASCII path and the ICU path of the sort are taken.
void fill(const fs::path& dir, int n) {
  fs::create_directories(dir);
  std::mt19937 rng(12345);
  const char* accents[] = {"\xC3\xA9", "\xC3\x89", "\xC3\xBC", "\xCE\xA3"};
  for (int i = 0; i < n; ++i) {
    std::string name;
    int len = 4 + static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) {
      char c = static_cast<char>('a' + rng() % 26);
      if (rng() % 3 == 0) c = static_cast<char>(c - 'a' + 'A');
      name.push_back(c);
    }
    if (rng() % 20 == 0) name += accents[rng() % 4];
    name += "_" + std::to_string(i);
    fs::path p = dir / name;
    if (i % 10 == 0) {
      fs::create_directory(p);
    } else {
      int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      close(fd);
    }
  }
}

long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Resets the peak resident set to the current one, so each run reports its own.
void reset_hwm() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Run {
  double seconds;  // best of the repetitions
  long peak_kib;
};

// One listing as fs_list makes it: read, sorted, written out as JSON.
void list_once(const fs::path& dir, FILE* sink) {
  std::string json, error;
  if (!twk::list_dir_json(dir.string(), json, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  std::fwrite(json.data(), 1, json.size(), sink);
  std::fflush(sink);
}

Run ours(const fs::path& dir, int reps) {
  double best = 1e30;
  FILE* sink = std::fopen("/dev/null", "w");
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    list_once(dir, sink);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::fclose(sink);
  return {best, 0};
}

// The growth of the peak resident set during one listing, on a listing of
// its own: reading /proc between the timed ones would disturb them.
long peak_kib(const fs::path& dir) {
  FILE* sink = std::fopen("/dev/null", "w");
  reset_hwm();
  long before = vm_hwm_kib();
  list_once(dir, sink);
  long peak = vm_hwm_kib() - before;
  std::fclose(sink);
  return peak;
}

// The system calls fs_list cannot do without, and nothing more.
Run floor(const fs::path& dir, int reps) {
  double best = 1e30;
  unsigned long seen = 0;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    DIR* d = opendir(dir.c_str());
    if (!d) std::exit(1);
    int fd = dirfd(d);
    while (dirent* e = readdir(d)) {
      struct stat st;
      if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) seen += st.st_size + 1;
    }
    closedir(d);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  if (seen == 0) std::exit(1);  // keeps the loop's work
  return {best, 0};
}

Run ls(const fs::path& dir, int reps) {
  double best = 1e30;
  long peak = 0;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      setenv("LC_ALL", "C.UTF-8", 1);
      execlp("ls", "ls", "-l", "--group-directories-first", dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "ls failed\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    peak = std::max(peak, usage.ru_maxrss);
  }
  return {best, peak};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  fs::path root = scratch / ("bench_fs_list." + std::to_string(getpid()));
  struct Size {
    int n, reps;
  };
  const Size sizes[] = {{1000, 300}, {100000, 15}};
  std::vector<double> our_times;
  std::printf("%9s %12s %10s %14s %12s %10s %14s %10s\n", "entries", "fs_list ms", "floor ms",
              "fs_list/floor", "ls -l ms", "fs_list/ls", "fs_list KiB*", "ls KiB");
  for (const Size& s : sizes) {
    fs::path dir = root / std::to_string(s.n);
    fill(dir, s.n);
    // Warm the directory cache for every side alike.
    ours(dir, 1);
    floor(dir, 1);
    // One of each in turn, so that both meet the same state of the caches
    // and a slow moment of the machine falls on both.
    Run a{1e30, 0}, f{1e30, 0};
    for (int round = 0; round < s.reps; ++round) {
      Run x = ours(dir, 1), y = floor(dir, 1);
      a.seconds = std::min(a.seconds, x.seconds);
      f.seconds = std::min(f.seconds, y.seconds);
    }
    a.peak_kib = peak_kib(dir);
    Run b = ls(dir, std::min(s.reps, 20));
    our_times.push_back(a.seconds);
    std::printf("%9d %12.3f %10.3f %14.2f %12.3f %10.2f %14ld %10ld\n", s.n, a.seconds * 1e3,
                f.seconds * 1e3, a.seconds / f.seconds, b.seconds * 1e3, a.seconds / b.seconds,
                a.peak_kib, b.peak_kib);
  }
  double growth = our_times[1] / our_times[0];
  double n_log_n = (100000.0 * std::log(100000.0)) / (1000.0 * std::log(1000.0));
  std::printf("\nfs_list time growth 1k -> 100k: %.1fx (n log n would be %.1fx)\n", growth, n_log_n);
  std::printf("fs_list/floor: the listing's cost over one readdir pass and one fstatat per\n"
              "  entry (goal: at most 1.25). fs_list/ls < 1 means fs_list is faster than ls.\n");
  std::printf("* fs_list: growth of this process's peak resident set during one listing;\n"
              "  ls: the child's whole peak resident set (ru_maxrss).\n");
  fs::remove_all(root);
  return 0;
}
