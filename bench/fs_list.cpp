// Lists directories of 1,000 and 100,000 entries through fs_list's own code
// (read, sort, JSON written out) and through `ls -l --group-directories-first`
// on the same directories, and prints time and peak-memory ratios.
//
//   bench_fs_list [scratch-dir]     (default: the system's temporary directory)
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

Run ours(const fs::path& dir, int reps) {
  double best = 1e30;
  long peak = 0;
  FILE* sink = std::fopen("/dev/null", "w");
  for (int r = 0; r < reps; ++r) {
    reset_hwm();
    long before = vm_hwm_kib();
    auto t0 = Clock::now();
    std::vector<twk::FsEntry> entries;
    std::string error;
    if (!twk::read_dir_entries(dir.string(), entries, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    std::string json = twk::dir_entries_json(entries);
    std::fwrite(json.data(), 1, json.size(), sink);
    std::fflush(sink);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    peak = std::max(peak, vm_hwm_kib() - before);
  }
  std::fclose(sink);
  return {best, peak};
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
  const Size sizes[] = {{1000, 50}, {100000, 5}};
  std::vector<double> our_times;
  std::printf("%9s %12s %12s %8s %14s %14s\n", "entries", "fs_list ms", "ls -l ms", "ratio",
              "fs_list KiB*", "ls KiB");
  for (const Size& s : sizes) {
    fs::path dir = root / std::to_string(s.n);
    fill(dir, s.n);
    // Warm the directory cache for both sides alike.
    ours(dir, 1);
    Run a = ours(dir, s.reps);
    Run b = ls(dir, s.reps);
    our_times.push_back(a.seconds);
    std::printf("%9d %12.3f %12.3f %8.2f %14ld %14ld\n", s.n, a.seconds * 1e3, b.seconds * 1e3,
                a.seconds / b.seconds, a.peak_kib, b.peak_kib);
  }
  double growth = our_times[1] / our_times[0];
  double n_log_n = (100000.0 * std::log(100000.0)) / (1000.0 * std::log(1000.0));
  std::printf("\nfs_list time growth 1k -> 100k: %.1fx (n log n would be %.1fx)\n", growth, n_log_n);
  std::printf("ratio < 1 means fs_list is faster than ls.\n");
  std::printf("* fs_list: growth of this process's peak resident set during one listing;\n"
              "  ls: the child's whole peak resident set (ru_maxrss).\n");
  fs::remove_all(root);
  return 0;
}
