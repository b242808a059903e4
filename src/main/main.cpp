#include "core/crash.h"
#include "main/process.h"

int main() {
  try {
    return melvra::main::process_main();
  } catch (...) {
    // A fatal error on the main thread ends the process; it was logged where
    // it was raised (or is logged now when it was not a panic).
    melvra::crash::report_escaped(std::current_exception());
    return 101;
  }
}
