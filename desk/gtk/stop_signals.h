// SIGINT, SIGTERM and SIGHUP as a stop request: a descriptor the run loop
// watches, and a flag that code holding the loop (a set-up hook waiting for
// something) can read or sleep on, so a stop is heard at once either way.
#pragma once

#include <chrono>

namespace desk::gtk {

class StopSignals {
 public:
  // Catches the three signals until destroyed, then puts back what was
  // there before. One at a time per process.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // True once one of the signals has arrived.
  bool requested() const;
  // Sleeps up to `limit`; returns true as soon as a stop is requested.
  bool wait(std::chrono::milliseconds limit) const;
  // Readable once a stop is requested; for the loop's watch.
  int fd() const;

 private:
  bool installed_ = false;
};

}  // namespace desk::gtk
