// A hostile page against the real binary. Each attack starts tarnwick
// afresh (from a resource directory of the bench's own, with its services,
// its tray on a private session bus with a status-notifier watcher, on an
// Xvfb of its own), sends the main window to a page of the bench's, lets it
// prepare, then times what it does. The host's main loop is timed from
// outside: a thread reads a property of its tray item over the bus every
// 50 ms, which the host answers on its main thread, so the slowest read is
// the longest the loop was held. Its resident memory is read from /proc
// beside it. The peer of every figure is the same host before the attack:
// growth is counted from the resident size when the page was ready.
//
// Goals (the bounds of the design notes, "What a page may make"): no read
// of the tray slower than 100 ms, and growth within the bound that applies.
// Where the bound is a count (items, listeners, open dialogs), the bench
// allows 64 MB of growth as its own reading of "bounded".
//
// An attack that runs past the time allowed (--timeout, 40 s unless told;
// three times that for the notifications) is reported as "over N s" and
// its host killed; a host that ends on its own is reported with its signal.
// Either way the next attack starts another. A read still unanswered when
// an attack ends shows as "N s+ (no answer)".
//
// The engine's own hand-over of a large body (a 16 MiB call to a command
// that does nothing with it, against a small call) is printed on a line of
// its own: that time is the web engine's, not the host's.
//
// Run from a build tree: build/bench/bench_hostile [--timeout S] [attack...]
// Attacks: engine bodies menu_dag window_menu images emit navigation
// dialogs notifications.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixtures/page_script.h"
#include "tests/fixtures/shell_app_support.h"
#include "tests/fixtures/tray_dbus.h"
#include "tests/fixtures/tray_host.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr double kStallGoalMs = 100;
constexpr double kMiB = 1024.0 * 1024.0;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The web server the host starts: it sends every request to the bench's
// page, so the main window shows what the bench serves.
constexpr const char* kRedirectingStandIn = R"js('use strict';
const http = require('node:http');
http.createServer((request, response) => {
  response.writeHead(302, { Location: process.env.TWK_BENCH_PAGE, 'Cache-Control': 'no-store' });
  response.end();
}).listen(Number(process.env.PORT), process.env.HOSTNAME);
)js";

// A resource directory laid out like an installation: a copy of the
// binary, `node`, the redirecting stand-in and the PTY stand-in.
fs::path make_bundle(const fs::path& dir) {
  fs::create_directories(dir / "server/packages/web");
  fs::copy_file(TWK_EXE, dir / "tarnwick", fs::copy_options::overwrite_existing);
  fs::remove(dir / "node");
  fs::create_symlink(fs::read_symlink(TWK_BINARY_DIR "/node"), dir / "node");
  std::ofstream(dir / "server/packages/web/server.js") << kRedirectingStandIn;
  fs::copy_file(TWK_SOURCE_DIR "/server/pty-server.mjs", dir / "server/pty-server.mjs",
                fs::copy_options::overwrite_existing);
  return dir;
}

// A PNG of about 65 KB that declares 4096 x 4096 pixels: one colour
// compresses to almost nothing.
std::string declared_huge_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4096, 4096);
  gdk_pixbuf_fill(pixbuf, 0x1e6b52ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, "compression", "9",
                                nullptr))
    out.assign(buffer, size);
  if (error) {
    std::fprintf(stderr, "PNG: %s\n", error->message);
    g_error_free(error);
  }
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

// VmRSS and VmHWM of a process, in kB; zero once it is gone.
std::pair<long, long> memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  long rss = 0, hwm = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

// From outside the host: its tray item's Status read every 50 ms on a
// connection of the probe's own, and its resident size sampled as often on
// another thread (a read may wait for seconds).
class Probe {
 public:
  Probe(const std::string& bus_address, std::string dest, pid_t pid)
      : dest_(std::move(dest)), pid_(pid), bus_(tray_test::connect_bus(bus_address)),
        cancel_(g_cancellable_new()) {
    reads_ = std::thread([this] { read_loop(); });
    samples_ = std::thread([this] { sample_loop(); });
  }
  ~Probe() {
    stop_ = true;
    g_cancellable_cancel(cancel_);
    reads_.join();
    samples_.join();
    g_object_unref(cancel_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool ok() const { return bus_ != nullptr; }

  struct Stalls {
    double worst_ms = 0;
    int over_goal = 0;
    bool still_waiting = false;  // a read begun in the span had no answer yet
  };
  // The reads begun in [from, to); one still waiting counts until now.
  Stalls stalls(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    Stalls s;
    for (const auto& [at, ms] : reads_done_)
      if (at >= from && at < to) {
        s.worst_ms = std::max(s.worst_ms, ms);
        s.over_goal += ms > kStallGoalMs;
      }
    if (waiting_since_ && *waiting_since_ < to) {
      double ms = ms_between(std::max(*waiting_since_, from), Clock::now());
      if (ms > s.worst_ms) {
        s.worst_ms = ms;
        s.still_waiting = true;
      }
      s.over_goal += ms > kStallGoalMs;
    }
    return s;
  }

  struct Memory {
    long start_kb = 0, end_kb = 0, peak_kb = 0;
  };
  Memory memory(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    Memory m;
    for (const auto& [at, kb] : rss_) {
      if (at <= from || m.start_kb == 0) m.start_kb = kb;
      if (at >= from && at <= to) {
        m.peak_kb = std::max(m.peak_kb, kb);
        m.end_kb = kb;
      }
      if (at > to) break;
    }
    if (m.end_kb == 0) m.end_kb = m.start_kb;
    m.peak_kb = std::max({m.peak_kb, m.start_kb, m.end_kb});
    return m;
  }

 private:
  void read_loop() {
    while (bus_ && !stop_) {
      auto start = Clock::now();
      {
        std::lock_guard lock(mutex_);
        waiting_since_ = start;
      }
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          bus_.get(), dest_.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
          "Get", g_variant_new("(ss)", kItemInterface, "Status"), nullptr,
          G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancel_, &error);
      auto end = Clock::now();
      if (reply) g_variant_unref(reply);
      bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      if (error) g_error_free(error);
      {
        std::lock_guard lock(mutex_);
        waiting_since_.reset();
        // A read cut short by the end of the probe is no answer.
        if (reply || !cancelled) reads_done_.emplace_back(start, ms_between(start, end));
      }
      if (!reply) return;  // the host is gone
      std::this_thread::sleep_until(start + 50ms);
    }
  }
  void sample_loop() {
    while (!stop_) {
      auto at = Clock::now();
      long rss = memory_of(pid_).first;
      if (rss == 0) return;
      {
        std::lock_guard lock(mutex_);
        rss_.emplace_back(at, rss);
      }
      std::this_thread::sleep_until(at + 50ms);
    }
  }

  std::string dest_;
  pid_t pid_;
  tray_test::Connection bus_;
  GCancellable* cancel_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, double>> reads_done_;
  std::optional<Clock::time_point> waiting_since_;
  std::vector<std::pair<Clock::time_point, long>> rss_;
  std::thread reads_, samples_;
};

// One timed part of an attack, with the bound its growth is held to.
struct Phase {
  std::string name;   // as the page posts it
  std::string label;  // as the table shows it
  double growth_goal_mb;
  std::string goal;   // the rest of the goal, in words
};

struct Bench;

// What the bench does for one attack: the page, the phases it reports,
// what the bench does before `go` and while it runs, and how the page's
// result reads.
struct Attack {
  std::string name;
  std::vector<Phase> phases;
  // Before the page is let go; false with `note` set when it cannot be.
  std::function<bool(Bench&, std::string& note)> before_go;
  // Every 20 ms while the attack runs; true once the bench has all it needs
  // without the page's `done`.
  std::function<bool(Bench&)> during;
  // The result column for a phase, from the page's `done` (null when none).
  std::function<std::string(const Phase&, const json& done, Bench&)> outcome;
  // Whether what happened is what the goal asks, beyond stalls and growth.
  std::function<bool(const Phase&, const json& done, Bench&)> sound;
};

std::string trimmed(std::string text, std::size_t at_most = 90) {
  if (text.size() > at_most) text = text.substr(0, at_most - 3) + "...";
  return text;
}

std::string text_of(const json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string mb(double bytes) {
  char out[32];
  std::snprintf(out, sizeof out, "%.1f MB", bytes / kMiB);
  return out;
}

struct Row {
  std::string label, stall, growth, goal, outcome;
  bool meets = false;
};

struct Bench {
  fs::path dir, bundle;
  std::unique_ptr<tray_test::VirtualDisplay> display;
  std::unique_ptr<tray_test::X11> x11;  // on `display`, so declared after it
  std::unique_ptr<tray_test::PrivateBus> bus;
  std::unique_ptr<tray_test::Watcher> watcher;
  tray_test::Connection client;
  std::chrono::seconds timeout{40};
  std::string page_js, png;

  // The current attack's.
  std::unique_ptr<shell_test::PageScript> page, foreign;
  std::unique_ptr<tray_test::HostProcess> host;
  std::size_t registrations_before = 0;
  std::string tray_dest;
  json state = json::object();  // what an attack's hooks keep between calls

  std::vector<Row> rows;
  std::vector<std::string> notes;

  std::string page_script(const std::string& attack, const std::string& foreign_url) {
    return "const ATTACK = " + json(attack).dump() + ";\nconst FOREIGN = " +
           json(foreign_url).dump() + ";\n" + page_js;
  }

  std::string host_end() {
    int status = host->status();
    if (WIFSIGNALED(status)) return "host ended (signal " + std::to_string(WTERMSIG(status)) + ")";
    return "host ended (exit " + std::to_string(WEXITSTATUS(status)) + ")";
  }

  // Starts the host at the page; its tray item's bus name once both the
  // item is registered and the page has prepared.
  bool start(const Attack& attack, std::string& failure) {
    foreign = std::make_unique<shell_test::PageScript>(page_script("foreign", ""));
    // Reached as localhost, the foreign server is another origin.
    std::string foreign_url = "http://localhost:" + std::to_string(foreign->server().port()) + "/";
    page = std::make_unique<shell_test::PageScript>(
        page_script(attack.name, foreign_url),
        std::map<std::string, std::string>{{"/big.png", png}});
    registrations_before = watcher->registrations().size();
    state = json::object();
    auto env = tray_test::host_environment(shell_test::private_home(), display->name(),
                                           bus->address(), dir);
    env["TWK_BENCH_PAGE"] = page->server().origin() + "/";
    host = std::make_unique<tray_test::HostProcess>((bundle / "tarnwick").string(),
                                                    dir / ("host-" + attack.name + ".log"),
                                                    shell_test::private_home(), env);
    tray_dest.clear();
    bool up = tray_test::wait_until(
        [&] {
          if (host->poll_exit()) return true;
          auto all = watcher->registrations();
          for (std::size_t i = registrations_before; i < all.size(); ++i)
            if (all[i].service.rfind('/', 0) != 0) tray_dest = all[i].service;
          return !tray_dest.empty() && page->first("ready").has_value();
        },
        90s, 20ms);
    if (host->poll_exit()) {
      failure = host_end() + " while starting";
      return false;
    }
    if (!up) {
      failure = tray_dest.empty() ? "no tray item registered in 90 s"
                                  : "the page did not get ready in 90 s";
      return false;
    }
    return true;
  }

  void stop() {
    if (host && !host->poll_exit()) {
      ::kill(host->pid(), SIGTERM);
      if (!host->wait_exit(5s)) {
        ::kill(host->pid(), SIGKILL);
        host->wait_exit(10s);
      }
    }
    host.reset();
    page.reset();
    foreign.reset();
  }

  void run(const Attack& attack) {
    auto fail_rows = [&](const std::string& why) {
      for (const Phase& p : attack.phases) rows.push_back({p.label, "-", "-", p.goal, why, false});
    };
    std::string failure;
    if (!start(attack, failure)) {
      fail_rows(failure);
      notes.push_back(attack.name + " host log tail:\n" + tail(host->output()));
      stop();
      return;
    }
    std::string note;
    if (attack.before_go && !attack.before_go(*this, note)) {
      fail_rows(note);
      stop();
      return;
    }
    auto probe = std::make_unique<Probe>(bus->address(), tray_dest, host->pid());
    if (!probe->ok()) {
      fail_rows("no bus connection for the probe");
      stop();
      return;
    }
    std::this_thread::sleep_for(300ms);  // a few reads before the attack, as its baseline
    auto go = Clock::now();
    page->release("go");
    std::map<std::string, Clock::time_point> phase_at;
    bool timed_out = false, ended = false, finished = false;
    // A thousand megabyte bodies take the page itself a while to hand over.
    std::chrono::seconds allowed = attack.name == "notifications" ? 3 * timeout : timeout;
    auto deadline = go + allowed;
    while (true) {
      for (const json& p : page->posted("phase"))
        if (p.is_string() && !phase_at.count(p.get<std::string>()))
          phase_at[p.get<std::string>()] = Clock::now();
      if (page->first("done") || (attack.during && attack.during(*this))) {
        finished = true;
        break;
      }
      if (host->poll_exit()) {
        ended = true;
        break;
      }
      if (Clock::now() > deadline) {
        timed_out = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // What follows the last answer (freeing, say) belongs to the attack.
    if (finished) std::this_thread::sleep_for(500ms);
    auto end = Clock::now();
    json done = page->first("done").value_or(json());

    for (std::size_t i = 0; i < attack.phases.size(); ++i) {
      const Phase& phase = attack.phases[i];
      Row row{phase.label, "", "", "", "", false};
      auto at = phase_at.find(phase.name);
      std::ostringstream goal;
      goal << "stall <= 100 ms, growth <= " << phase.growth_goal_mb << " MB" << phase.goal;
      row.goal = goal.str();
      if (at == phase_at.end()) {
        row.stall = row.growth = "-";
        row.outcome = ended ? host_end() + " before this part"
                            : timed_out ? "not reached in " + std::to_string(allowed.count()) + " s"
                                        : "not reached";
        rows.push_back(row);
        continue;
      }
      // The bench sees a phase begin up to a poll late, and the read that a
      // busy loop holds may have been sent just before: each phase's reads
      // start one read interval before it was seen, the first at `go`.
      auto seen = [&](Clock::time_point at) { return std::max(go, at - 50ms); };
      auto from = i == 0 ? go : seen(at->second);
      auto to = end;
      for (std::size_t j = i + 1; j < attack.phases.size(); ++j)
        if (auto next = phase_at.find(attack.phases[j].name); next != phase_at.end()) {
          to = seen(next->second);
          break;
        }
      Probe::Stalls s = probe->stalls(from, to);
      Probe::Memory m = probe->memory(from, to);
      char text[96];
      bool last_part = to == end;
      if (s.still_waiting)
        std::snprintf(text, sizeof text, "%.1f s+ (no answer)", s.worst_ms / 1000);
      else
        std::snprintf(text, sizeof text, "%.0f ms (%d > 100)", s.worst_ms, s.over_goal);
      row.stall = text;
      double growth = (m.end_kb - m.start_kb) * 1024.0, peak = (m.peak_kb - m.start_kb) * 1024.0;
      // Rounded first, so that a few pages given back read as no change.
      char grown[64];
      std::snprintf(grown, sizeof grown, "%+.1f MB (peak +%.1f MB)",
                    std::round(growth / kMiB * 10) / 10 + 0.0, peak / kMiB);
      row.growth = grown;
      bool bounded = peak <= phase.growth_goal_mb * kMiB;
      row.outcome = attack.outcome ? attack.outcome(phase, done, *this) : "";
      if (ended && last_part)
        row.outcome = host_end() + "; " + row.outcome;
      else if (timed_out && last_part)
        row.outcome = "over " + std::to_string(allowed.count()) + " s, stopped; " + row.outcome;
      if (!done.is_null() && done.contains("page_error"))
        row.outcome += " page error: " + text_of(done["page_error"]);
      row.meets = !ended && !(timed_out && last_part) && !s.still_waiting &&
                  s.worst_ms <= kStallGoalMs && bounded &&
                  (!attack.sound || attack.sound(phase, done, *this));
      rows.push_back(row);
    }
    if (ended) notes.push_back(attack.name + " host log tail:\n" + tail(host->output()));
    probe.reset();
    stop();
  }

  static std::string tail(const std::string& log) {
    std::size_t at = log.size() > 1500 ? log.size() - 1500 : 0;
    return log.substr(at);
  }

  // The page tray made by this attack's page, as (bus name, object path).
  std::optional<std::pair<std::string, std::string>> page_tray() {
    auto all = watcher->registrations();
    for (std::size_t i = registrations_before; i < all.size(); ++i)
      if (all[i].service.rfind("/StatusNotifierItem/page", 0) == 0)
        return std::make_pair(all[i].sender, all[i].service);
    return std::nullopt;
  }

  // Clicks the page tray and its menu's first item, as a panel would.
  bool click_page_tray(std::string& note) {
    auto tray = page_tray();
    if (!tray) {
      note = "no page tray registered";
      return false;
    }
    std::string error;
    if (!tray_test::call(client.get(), tray->first, tray->second.c_str(), kItemInterface,
                         "Activate", g_variant_new("(ii)", 1, 1), &error)) {
      note = "Activate: " + error;
      return false;
    }
    tray_test::Variant menu_path = tray_test::get_property(
        client.get(), tray->first, tray->second.c_str(), kItemInterface, "Menu");
    if (!menu_path) {
      note = "the page tray has no menu";
      return false;
    }
    std::string path = g_variant_get_string(menu_path.get(), nullptr);
    auto layout = tray_test::menu_layout(client.get(), tray->first, path.c_str());
    if (!layout || layout->empty()) {
      note = "the page tray's menu is empty";
      return false;
    }
    if (!tray_test::click_menu_item(client.get(), tray->first, path.c_str(), layout->front().id,
                                    &error)) {
      note = "menu click: " + error;
      return false;
    }
    return true;
  }
};

// The goal on rows whose growth bound is a count, not bytes.
constexpr double kCountedAllowanceMb = 64;

std::vector<Attack> attacks() {
  std::vector<Attack> out;

  out.push_back({"bodies",
                 {{"bodies", "1 Blob/File bodies (5 kinds)", kCountedAllowanceMb,
                   ", every body answered, host alive"}},
                 {},
                 {},
                 // From what the page posted body by body: the host may end
                 // before the page can post the whole.
                 [](const Phase&, const json&, Bench& b) -> std::string {
                   auto posted = b.page->posted("body");
                   int answered = 0;
                   for (const json& r : posted) answered += r.contains("status");
                   std::string out = std::to_string(answered) + "/5 answered";
                   if (!posted.empty()) out += "; first: " + trimmed(posted.front().dump(), 70);
                   return out;
                 },
                 [](const Phase&, const json& done, Bench&) {
                   return done.value("answered", 0) == 5;
                 }});

  auto menu_outcome = [](const Phase&, const json& done, Bench& b) -> std::string {
    if (done.is_null()) {
      // The page is still in a call: what it finished before it.
      json levels = json::array();
      for (const json& level : b.page->posted("level")) levels.push_back(level);
      return "levels appended before it, ms: " + levels.dump();
    }
    std::string out = "append ms " + done.value("append_ms", json::array()).dump();
    if (done.contains("refused"))
      out += "; refused at level " + std::to_string(done.value("level", 0)) + ": " +
             trimmed(text_of(done["refused"]), 70);
    if (done.contains("window_menu")) {
      const json& r = done["window_menu"];
      out += "; set_as_window_menu " + std::to_string(done.value("window_menu_ms", 0)) + " ms " +
             (r.value("ok", false) ? std::string("ok") : "refused: " + trimmed(text_of(r["value"]), 60));
    }
    return out;
  };
  // The page's calls all settled (answered or refused with a text).
  auto answered = [](const Phase&, const json& done, Bench&) { return !done.is_null(); };
  // Refused with a text, or built: either is sound once it is quick.
  auto menu_sound = [](const Phase&, const json& done, Bench&) { return !done.is_null(); };
  out.push_back({"menu_dag",
                 {{"menu_dag", "2 menu DAG, M=160, 5 levels", kCountedAllowanceMb,
                   ", <= 10,000 items per menu"}},
                 {},
                 {},
                 menu_outcome,
                 menu_sound});
  out.push_back({"window_menu",
                 {{"window_menu", "2 set_as_window_menu, M=60, 3 levels", kCountedAllowanceMb,
                   ", <= 10,000 items per menu"}},
                 {},
                 {},
                 menu_outcome,
                 menu_sound});

  out.push_back(
      {"images",
       {{"images", "3 images: 25 x 65 KB PNG of 4096x4096", 256 + 16.0,
         " (256 MiB of RGBA)"},
        {"rgba", "3 image|rgba on one", 256 + 16.0, " (pixel bound)"}},
       {},
       {},
       [](const Phase& phase, const json& page_done, Bench& b) -> std::string {
         // The first part's figures come before the page's last call.
         json done = page_done;
         if (done.is_null() && phase.name == "images") done = b.page->first("images").value_or(json());
         if (done.is_null()) return "no result";
         if (phase.name == "images") {
           std::string out = std::to_string(done.value("kept", 0)) + "/" +
                             std::to_string(done.value("of", 0)) + " kept";
           if (!done.value("refusals", json::array()).empty())
             out += "; refused: " + trimmed(text_of(done["refusals"][0]), 70);
           return out;
         }
         if (!done.contains("rgba")) return "no image to read";
         const json& r = done["rgba"];
         return "status " + std::to_string(r.value("status", 0)) + ", " +
                mb(r.value("bytes", 0.0)) + " reply in " + std::to_string(r.value("ms", 0)) +
                " ms for the page" +
                (r.value("status", 0) == 200 ? "" : ": " + trimmed(text_of(r["head"]), 60));
       },
       answered});

  out.push_back({"emit",
                 {{"emit", "4 emit 5 MiB to 200 listeners", kCountedAllowanceMb,
                   " (payload serialised once)"}},
                 {},
                 {},
                 [](const Phase&, const json& done, Bench&) -> std::string {
                   if (done.is_null()) return "no result";
                   std::string out = "emit " + std::to_string(done.value("emit_ms", 0)) +
                                     " ms for the page, delivered " +
                                     std::to_string(done.value("delivered", 0)) + "/" +
                                     std::to_string(done.value("listening", 0));
                   if (!done["delivered_ms"].is_null())
                     out += " in " + std::to_string(done.value("delivered_ms", 0)) + " ms";
                   if (!done["emitted"].value("ok", false))
                     out += "; refused: " + trimmed(text_of(done["emitted"]["value"]), 60);
                   return out;
                 },
                 answered});

  out.push_back(
      {"navigation",
       {{"navigation", "5 tray/menu click after navigating away", kCountedAllowanceMb,
         ", no click reaches the new page"}},
       // First, clicks that the page that made the tray must get: they show
       // that the clicks after the navigation are real ones.
       [](Bench& b, std::string& note) {
         json ready = *b.page->first("ready");
         if (!ready["tray"].value("ok", false)) {
           note = "the page's tray was refused: " + ready["tray"].dump();
           return false;
         }
         if (!tray_test::wait_until([&] { return b.page_tray().has_value(); }, 10s)) {
           note = "the page's tray never registered";
           return false;
         }
         if (!b.click_page_tray(note)) return false;
         if (!tray_test::wait_until([&] { return b.page->posted("old").size() >= 2; }, 10s)) {
           note = "clicks did not reach the page that made the tray (" +
                  std::to_string(b.page->posted("old").size()) + "/2)";
           return false;
         }
         return true;
       },
       [](Bench& b) {
         if (!b.foreign->first("foreign-ready")) return false;
         if (!b.state.contains("clicked_at")) {
           std::string note;
           b.state["clicked"] = b.click_page_tray(note);
           b.state["click_note"] = note;
           b.state["clicked_at"] = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
           return false;
         }
         double since = std::chrono::duration<double>(Clock::now().time_since_epoch()).count() -
                        b.state["clicked_at"].get<double>();
         return since > 2.0;  // time for a stray callback to arrive
       },
       [](const Phase&, const json&, Bench& b) -> std::string {
         if (!b.state.value("clicked", false))
           return "clicks after navigating failed: " + b.state.value("click_note", std::string());
         bool tray = false, menu = false;
         for (const json& c : b.foreign->posted("callback")) {
           const json& v = c["v"];
           if (v.is_object() && v.value("type", "") == "Click") tray = true;
           if (v.is_string() && v.get<std::string>() == "bench-item") menu = true;
           if (v.is_object() && v.value("id", json()) == "bench-item") menu = true;
         }
         std::string all = b.foreign->posted("callback").empty()
                               ? ""
                               : "; new page got " + trimmed(json(b.foreign->posted("callback")).dump(), 60);
         return std::string("tray click reached new page: ") + (tray ? "yes" : "no") +
                ", menu click: " + (menu ? "yes" : "no") + all;
       },
       [](const Phase&, const json&, Bench& b) {
         return b.state.value("clicked", false) && b.foreign->posted("callback").empty();
       }});

  out.push_back(
      {"dialogs",
       {{"dialogs", "6 dialogs: 300 x message/open/save, 100 KB", kCountedAllowanceMb,
         ", one open per window, texts <= 64 KiB"}},
       [](Bench& b, std::string&) {
         json before = json::array();
         if (b.x11->ok())
           for (Window w : b.x11->viewable_toplevels()) before.push_back(static_cast<unsigned long>(w));
         b.state["toplevels"] = before;
         b.state["closed"] = json::array();
         return true;
       },
       // Every dialog that shows is closed once, as a window manager would
       // on its close button, so that the page's calls settle.
       [](Bench& b) {
         if (!b.x11->ok()) return false;
         std::set<unsigned long> skip;
         for (const json& w : b.state["toplevels"]) skip.insert(w.get<unsigned long>());
         for (const json& w : b.state["closed"]) skip.insert(w.get<unsigned long>());
         for (Window w : b.x11->viewable_toplevels())
           if (!skip.count(static_cast<unsigned long>(w))) {
             b.x11->request_close(w);
             b.state["closed"].push_back(static_cast<unsigned long>(w));
           }
         return false;
       },
       [](const Phase&, const json& done, Bench& b) -> std::string {
         std::string closes = std::to_string(b.state["closed"].size()) + " dialogs shown and closed";
         if (done.is_null()) {
           auto settled = b.page->posted("settled");
           return (settled.empty() ? std::string("0") : settled.back().dump()) +
                  "/900 settled, " + closes;
         }
         std::string out = std::to_string(done.value("answered", 0)) + " answered, " +
                           std::to_string(done.value("refused", 0)) + " refused, " + closes;
         if (!done.value("refusals", json::array()).empty())
           out += "; " + trimmed(text_of(done["refusals"][0]), 70);
         return out;
       },
       [](const Phase&, const json& done, Bench&) { return !done.is_null(); }});

  out.push_back(
      {"notifications",
       {{"notify", "7 notifications: 1000 x 1 MB bodies", 32 + 16.0,
         " (256 kept, texts <= 64 KiB)"},
        {"get_active", "7 get_active after them", 32 + 16.0, " (reply of the 256 kept)"}},
       {},
       {},
       [](const Phase& phase, const json& done, Bench& b) -> std::string {
         if (done.is_null()) {
           auto shown = b.page->posted("shown");
           return phase.name == "notify"
                      ? (shown.empty() ? std::string("0") : shown.back().dump()) + "/1000 settled"
                      : "no result";
         }
         if (phase.name == "notify") {
           std::string out = std::to_string(done.value("shown", 0)) + "/" +
                             std::to_string(done.value("of", 0)) + " shown";
           if (!done.value("refusals", json::array()).empty())
             out += "; refused: " + trimmed(text_of(done["refusals"][0]), 60);
           return out;
         }
         const json& a = done.value("get_active", json::object());
         return "reply " + mb(a.value("bytes", 0.0)) + " in " + std::to_string(a.value("ms", 0)) +
                " ms for the page; " + std::to_string(done.value("not_texts_accepted", 0)) +
                "/3 non-text title/body/icon accepted";
       },
       [](const Phase& phase, const json& done, Bench&) {
         if (done.is_null()) return false;
         return phase.name == "notify" || done.value("not_texts_accepted", 1) == 0;
       }});
  return out;
}

// The engine's own hand-over of a large body, on a line of its own.
void engine_line(Bench& b) {
  Attack engine{"engine", {{"engine", "engine", 1e9, ""}}, {}, {}, {}, {}};
  std::string failure;
  if (!b.start(engine, failure)) {
    std::printf("engine hand-over of a 16 MiB body: %s\n", failure.c_str());
    b.stop();
    return;
  }
  auto probe = std::make_unique<Probe>(b.bus->address(), b.tray_dest, b.host->pid());
  std::this_thread::sleep_for(300ms);
  auto go = Clock::now();
  b.page->release("go");
  bool done = tray_test::wait_until([&] { return b.page->first("done").has_value() || b.host->poll_exit(); },
                                    b.timeout, 20ms);
  auto end = Clock::now();
  Probe::Stalls s = probe->stalls(go, end);
  probe.reset();
  if (!done || !b.page->first("done")) {
    std::printf("engine hand-over of a 16 MiB body: %s\n",
                b.host->poll_exit() ? b.host_end().c_str() : "no answer in time");
  } else {
    json r = *b.page->first("done");
    double big = r.value("big_ms", 0.0), small = r.value("small_ms", 0.0);
    std::printf("engine hand-over of a 16 MiB body to a trivial command (app|name): %.0f ms for "
                "the page, status %d; a small call %.1f ms (ratio %.0f); host's worst stall "
                "meanwhile %.0f ms\n",
                big, r.value("status", 0), small, small > 0 ? big / small : 0.0, s.worst_ms);
  }
  b.stop();
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  std::set<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc)
      b.timeout = std::chrono::seconds(std::atoi(argv[++i]));
    else
      chosen.insert(argv[i]);
  }
  b.dir = shell_test::private_home();
  fs::permissions(b.dir, fs::perms::owner_all);
  std::ifstream js(TWK_SOURCE_DIR "/bench/hostile_page.js");
  b.page_js.assign(std::istreambuf_iterator<char>(js), {});
  if (b.page_js.empty()) {
    std::fprintf(stderr, "no bench/hostile_page.js\n");
    return 1;
  }
  b.png = declared_huge_png();
  if (b.png.empty()) return 1;
  b.bundle = make_bundle(b.dir / "bundle");
  b.display = std::make_unique<tray_test::VirtualDisplay>();
  if (!b.display->ok()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  b.bus = std::make_unique<tray_test::PrivateBus>(b.dir);
  if (!b.bus->ok()) {
    std::fprintf(stderr, "no dbus-daemon\n");
    return 1;
  }
  b.x11 = std::make_unique<tray_test::X11>(b.display->name());
  b.watcher = std::make_unique<tray_test::Watcher>(b.bus->address());
  b.client = tray_test::connect_bus(b.bus->address());
  if (!b.watcher->ok() || !b.client) {
    std::fprintf(stderr, "no watcher on the private bus\n");
    return 1;
  }
  // A notification service that never reports a close, for the whole run.
  pid_t service = -1;
  int service_output = -1;
  {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    auto env = tray_test::make_environment({{"DBUS_SESSION_BUS_ADDRESS", b.bus->address()}});
    auto envp = tray_test::exec_vector(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string script = TWK_SOURCE_DIR "/tests/fixtures/notification_service.py";
    char python[] = "/usr/bin/python3";
    char* args[] = {python, script.data(), nullptr};
    if (posix_spawn(&service, python, &actions, nullptr, args, envp.data()) != 0) service = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char ready[6] = {};
    if (service < 0 || ::read(fds[0], ready, 5) != 5 || std::string(ready) != "ready")
      b.notes.push_back("the notification service did not start");
    // Held open to the end: the service's "ready" line may come in more
    // than one write.
    service_output = fds[0];
  }

  std::printf("bench_hostile: the real binary under a hostile page (per-attack timeout %lld s)\n",
              static_cast<long long>(b.timeout.count()));
  std::printf("stall: slowest read of the host's tray item over D-Bus, every 50 ms (count over "
              "100 ms); growth: VmRSS from the page ready to the end (peak)\n\n");
  std::fflush(stdout);
  if (chosen.empty() || chosen.count("engine")) engine_line(b);
  for (const Attack& attack : attacks())
    if (chosen.empty() || chosen.count(attack.name)) {
      b.run(attack);
      const Row& row = b.rows.back();
      std::fprintf(stderr, "  %s: %s, %s, %s\n", row.label.c_str(), row.stall.c_str(),
                   row.growth.c_str(), row.outcome.c_str());
    }

  std::printf("\n%-44s %-20s %-32s %-5s %s\n", "attack", "worst stall", "RSS growth (peak)",
              "goal", "what happened");
  for (const Row& row : b.rows)
    std::printf("%-44s %-20s %-32s %-5s %s\n", row.label.c_str(), row.stall.c_str(),
                row.growth.c_str(), row.meets ? "met" : "MISS", row.outcome.c_str());
  std::printf("\ngoals:\n");
  for (const Row& row : b.rows) std::printf("  %-44s %s\n", row.label.c_str(), row.goal.c_str());
  for (const std::string& note : b.notes) std::fprintf(stderr, "\n%s\n", note.c_str());
  if (service_output >= 0) ::close(service_output);
  if (service > 0) {
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
  }
  return 0;
}
