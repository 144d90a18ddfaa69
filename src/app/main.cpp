#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only
  // the signal thread takes SIGINT and SIGTERM.
  korvel::BlockStopSignals();
  // The outermost fault handler: an exception that nothing catches, on this
  // thread or any other, is logged as "panic" with its stack and ends the
  // process with status 1. main deliberately has no catch-all, which would
  // unwind the stack before it could be recorded.
  korvel::InstallFaultHandler();
  return korvel::RunKorvel(std::vector<std::string>(argv + 1, argv + argc));
}
