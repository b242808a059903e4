#include "core/crash.h"
#include "gui/engine.h"
#include "main/process.h"

int main(int argc, char** argv) {
  try {
    return melvra::main::process_main(argc, argv, &melvra::gui::run);
  } catch (...) {
    // A fatal error on the main thread ends the process; it was logged where
    // it was raised (or is logged now when it was not a panic).
    melvra::crash::report_escaped(std::current_exception());
    return 101;
  }
}
