// A real HTTP origin on a public-looking address, for end-to-end tests of
// code that refuses loopback and private targets: nginx runs inside a private
// network namespace joined to this one by a veth pair, the host side on
// 198.18.<n>.1/24 and the origin on 198.18.<n>.10/24 (the benchmarking
// range, which no guard treats as local). Traffic never leaves the machine.
//
// It needs root and `ip netns`; without them the constructor throws
// `OriginUnavailable` with the reason, and the test must fail with it.
//
// Parallel test processes never meet: each one names its namespace and veth
// pair after its process id, and takes the first /24 that no other process
// holds (a lock file per /24, and no address of it already on this side).
// A namespace left by a process that died is removed before a new one is
// made.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace melvra::test {

class OriginUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A path the origin answers with 302 and `location`.
struct OriginRedirect {
  std::string path;
  std::string location;
};

// One line of the origin's access log.
struct OriginRequest {
  std::string method;
  std::string path;
  int status = 0;
  // The Range header as the origin received it.
  std::optional<std::string> range;
  std::uint64_t bytes_sent = 0;
};

class NetnsOrigin {
 public:
  // Makes the namespace and starts nginx in it, serving `docroot` on port 80
  // plus the `redirects`, and returns once it accepts connections.
  explicit NetnsOrigin(std::filesystem::path docroot, std::vector<OriginRedirect> redirects = {});
  ~NetnsOrigin();
  NetnsOrigin(const NetnsOrigin&) = delete;
  NetnsOrigin& operator=(const NetnsOrigin&) = delete;

  // "198.18.<n>.10", the origin's address.
  const std::string& address() const { return address_; }
  // "198.18.<n>.1", this side of the veth pair.
  const std::string& host_address() const { return host_address_; }
  // "http://198.18.<n>.10" + path.
  std::string url(std::string_view path) const;
  const std::string& namespace_name() const { return netns_; }

  // Every request answered so far, oldest first.
  std::vector<OriginRequest> requests() const;
  // The requests once `done` holds for them, or as they are at the deadline.
  // The origin logs a request when its answer is sent, a moment after the
  // client may already have it.
  std::vector<OriginRequest> wait_for_requests(const std::function<bool(const std::vector<OriginRequest>&)>& done,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Forgets the requests answered so far, so that the next `requests()`
  // shows only what came after.
  void clear_requests();

  // Why an origin cannot be made here (not root, no `ip netns`, no nginx), or
  // none when it can.
  static std::optional<std::string> unavailable_reason();

 private:
  void create_network();
  void start_server(const std::vector<OriginRedirect>& redirects);
  void tear_down() noexcept;

  std::filesystem::path docroot_;
  std::filesystem::path workdir_;
  std::string netns_;
  std::string host_link_;
  std::string inner_link_;
  std::string address_;
  std::string host_address_;
  int slot_lock_fd_ = -1;
  bool netns_made_ = false;
  pid_t server_pid_ = -1;
  std::size_t log_offset_ = 0;
};

}  // namespace melvra::test
