// A short-lived, synchronous client of the default sound server, for work
// that asks one thing and disconnects. It never starts a server.
#pragma once

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <expected>
#include <string>

namespace melvra::platform::linux_pulse {

class Connection {
 public:
  // Connects and waits until the server is ready or refuses.
  static std::expected<Connection, std::string> open(const char* client_name);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  pa_context* context() const { return context_; }
  pa_mainloop* loop() const { return loop_; }
  // Runs the loop until `operation` is done, then releases it; the client
  // library's error text when the connection fails meanwhile.
  std::expected<void, std::string> finish(pa_operation* operation);
  // The client library's text for the context's last error.
  std::string error_text() const;

 private:
  Connection() = default;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace melvra::platform::linux_pulse
