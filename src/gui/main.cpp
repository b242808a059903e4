#include "core/crash.h"
#include "framework/gtk/gtk_backend.h"
#include "gui/engine.h"
#include "assembly/process.h"

int main(int argc, char** argv) {
  // Before the first thread: the web engine's environment.
  melvra::fw::gtk::prepare_engine_environment();
  try {
    return melvra::assembly::process_main(argc, argv, &melvra::gui::run);
  } catch (...) {
    // A fatal error on the main thread ends the process; it was logged where
    // it was raised (or is logged now when it was not a panic).
    melvra::crash::report_escaped(std::current_exception());
    return 101;
  }
}
