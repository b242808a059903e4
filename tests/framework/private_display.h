// An Xvfb of the test's own, named in DISPLAY while it lives, optionally
// with a window manager (openbox) so that minimise, maximise, full screen
// and focus are carried out. Windows of tests running beside it cannot come
// between the test's pointer and its windows.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace melvra::test {

class PrivateDisplay {
 public:
  struct Options {
    bool window_manager = false;
    int width = 1280;
    int height = 800;
  };
  PrivateDisplay() : PrivateDisplay(Options{}) {}
  explicit PrivateDisplay(Options options);
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // Empty when the display (and its window manager) is up, else why not.
  const std::string& error() const { return error_; }

 private:
  pid_t server_ = -1;
  pid_t manager_ = -1;
  std::string error_;
  std::optional<std::string> previous_;
};

}  // namespace melvra::test
