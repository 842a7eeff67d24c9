// A stand-in extra screen for the screen hub's tests: it waits for SIGTERM or SIGINT and ends
// with code 0, leaving its command line for the test to read from /proc.
#include <csignal>

int main() {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  sigprocmask(SIG_BLOCK, &wanted, nullptr);
  int signal = 0;
  sigwait(&wanted, &signal);
  return 0;
}
