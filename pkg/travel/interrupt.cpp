#include "pkg/travel/interrupt.h"

#include <signal.h>
#include <string.h>

#include <atomic>

namespace tavik::travel {
namespace {

std::atomic<int> g_signal{0};

void OnSignal(int signo) { g_signal.store(signo); }

}  // namespace

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &action, nullptr);
  // A reader that goes away (`| head`) is an error to report, not a reason
  // to die without a word.
  ::signal(SIGPIPE, SIG_IGN);
}

Error InterruptError() {
  int signo = g_signal.load();
  if (signo == 0) return {};
  return Errorf("stopped by %s",
                ::sigabbrev_np(signo) != nullptr ? std::string("SIG") + ::sigabbrev_np(signo) : "a signal");
}

}  // namespace tavik::travel
