/*
 * Runs nginx in a network namespace of its own, joined to the test's side by a veth pair, and
 * reads its access log back as a list of requests. The constructor builds the network before the
 * server, because nginx listens on the address assigned there. A failure in either step goes
 * through the same teardown as the destructor, which undoes only what the members record as made.
 * File locks keep cooperating processes on different subnets, and names built from process id and
 * sequence let a later run find and remove what a dead process left behind.
 */
#include "support/netns_origin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "support/eventually.h"
#include "support/run_command.h"
#include "support/spawn.h"
#include "support/temp_home.h"

extern char** environ;

namespace melvra::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNetnsPrefix = "melvra-origin-";
// 198.18.<slot>.0/24 for slot 0 .. kSlots - 1, all inside 198.18.0.0/15.
constexpr int kSlots = 64;
constexpr auto kIpTimeout = 10s;
constexpr auto kStartTimeout = 10s;

// Namespaces of this process that are alive; any other one named after this
// process id was left by an earlier process that had the same id.
std::mutex live_mutex;
// Guarded by live_mutex, as is next_sequence.
std::set<std::string> live_namespaces;
int next_sequence = 0;

// Process 1234 with sequence 0 gives "melvra-origin-1234-0". remove_stale_networks() takes this
// apart again, so the two must change together.
std::string netns_name(pid_t pid, int sequence) { return fmt::format("{}{}-{}", kNetnsPrefix, pid, sequence); }
// Interface names have at most 15 characters: "mo" + 7 digits of a process
// id + "s" + sequence + side.
std::string link_name(pid_t pid, int sequence, char side) { return fmt::format("mo{}s{}{}", pid, sequence, side); }

// Hands a failure back in the result, for cleanup that carries on regardless and for callers with
// their own message; ip_or_throw() is for setup steps that must succeed.
CommandResult ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, kIpTimeout);
}

void ip_or_throw(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult result = run_command(argv, kIpTimeout);
  if (!result.succeeded()) throw OriginUnavailable("cannot set up the origin's network: " + result.describe(argv));
}

// Drops empty lines and a trailing carriage return: "a\r\n\nb" gives "a" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  // The whole text has to be the number: "12x" stops before the end and empty text is an error, so
  // both give nullopt.
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Signal 0 only asks whether the process exists. A refusal such as EPERM still proves that it
// does, so only ESRCH counts as gone.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Stops every process still inside a namespace, then removes its veth pair
// (which takes the host side's address with it at once; the namespace itself
// is freed by the kernel later) and the namespace.
void remove_network(const std::string& netns, const std::string& host_link) {
  const CommandResult pids = ip({"netns", "pids", netns});
  for (const auto& line : lines_of(pids.output)) {
    // kill() takes zero and negative ids as process groups, so only positive ones may reach it.
    if (const auto pid = parse_number<pid_t>(line); pid && *pid > 0) ::kill(*pid, SIGKILL);
  }
  (void)ip({"link", "delete", host_link});
  (void)ip({"netns", "delete", netns});
}

// Namespaces named by this fixture whose process is gone.
void remove_stale_networks() {
  const CommandResult list = ip({"netns", "list"});
  for (const auto& line : lines_of(list.output)) {
    // `ip netns list` may add an id after the name, as in "name (id: 0)"; without a space the
    // whole line is kept.
    const std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(kNetnsPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kNetnsPrefix.size());
    // For "1234-0" the dash splits process id 1234 from sequence 0. Names that do not parse this
    // way are left alone.
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    const auto pid = parse_number<pid_t>(rest.substr(0, dash));
    const auto sequence = parse_number<int>(rest.substr(dash + 1));
    if (!pid || !sequence) continue;
    bool stale = !process_alive(*pid);
    // This process is obviously alive, so for its own id the set of live namespaces decides
    // instead.
    if (*pid == ::getpid()) {
      std::lock_guard lock(live_mutex);
      stale = !live_namespaces.contains(name);
    }
    // The host link's name follows from the same two numbers, so it needs no record of its own.
    if (stale) remove_network(name, link_name(*pid, *sequence, 'h'));
  }
}

// The first /24 that no cooperating process has locked and that has no
// address on this side yet; returns its slot and the held lock.
std::pair<int, int> take_slot() {
  // Listed once before the loop; the locks, not this list, settle races between processes choosing
  // at the same moment.
  const CommandResult addresses = ip({"-o", "-4", "address", "show"});
  if (!addresses.succeeded()) {
    throw OriginUnavailable("cannot list this side's addresses: " + addresses.describe({"ip", "-o", "-4", "address"}));
  }
  for (int slot = 0; slot < kSlots; ++slot) {
    // The closing dot matters: without it slot 1 would also match an address in 198.18.10.
    if (addresses.output.find(fmt::format("inet 198.18.{}.", slot)) != std::string::npos) continue;
    const fs::path lock_path = fs::temp_directory_path() / fmt::format("melvra-origin-slot-{}.lock", slot);
    // O_CLOEXEC keeps the descriptor out of the nginx process, which would otherwise hold the lock
    // for as long as it ran.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // The lock belongs to this open file, so a second origin in the same process is refused too
    // and tries the next slot. It lasts until the descriptor is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {slot, fd};
    ::close(fd);
  }
  throw OriginUnavailable(fmt::format("no free 198.18.x.0/24 for the origin among the first {}", kSlots));
}

bool accepts_connections(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
  ::close(fd);
  return connected;
}

// nginx reads a quoted string with its own escapes; test paths and URLs have
// no quotes or backslashes, but refuse them rather than write a broken file.
std::string nginx_string(std::string_view text) {
  if (text.find_first_of("\"\\\n;") != std::string_view::npos) {
    throw OriginUnavailable(fmt::format("cannot put '{}' into the origin's configuration", text));
  }
  return fmt::format("\"{}\"", text);
}

// "GET /a.mp3 206 1000 \"bytes=0-999\"", as the log format below writes it.
std::optional<OriginRequest> parse_log_line(std::string_view line) {
  OriginRequest request;
  // Only the first four fields are split at spaces; the rest of the line is the quoted Range
  // header, which may contain spaces itself.
  std::string_view fields[4];
  for (auto& field : fields) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    field = line.substr(0, space);
    line.remove_prefix(space + 1);
  }
  request.method = fields[0];
  request.path = fields[1];
  const auto status = parse_number<int>(fields[2]);
  const auto bytes = parse_number<std::uint64_t>(fields[3]);
  if (!status || !bytes || line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
  request.status = *status;
  request.bytes_sent = *bytes;
  const std::string_view range = line.substr(1, line.size() - 2);
  // nginx logs "-" for a header that was not sent, so range stays unset then.
  if (range != "-") request.range = std::string(range);
  return request;
}

}  // namespace

std::optional<std::string> NetnsOrigin::unavailable_reason() {
  if (::geteuid() != 0) {
    return "the origin in a private network namespace needs root (CI runs as root); run the end-to-end stream "
           "tests as root";
  }
  if (!find_program("ip")) return "`ip` is not installed (Debian package iproute2)";
  if (!find_program("nginx")) return "`nginx` is not installed (Debian package nginx-light)";
  const CommandResult list = ip({"netns", "list"});
  if (!list.succeeded()) return "`ip netns` is unavailable here: " + list.describe({"ip", "netns", "list"});
  return std::nullopt;
}

NetnsOrigin::NetnsOrigin(fs::path docroot, std::vector<OriginRedirect> redirects) : docroot_(std::move(docroot)) {
  // Checked before anything is made, so this throw leaves nothing to tear down.
  if (auto reason = unavailable_reason()) throw OriginUnavailable(*reason);
  try {
    create_network();
    start_server(redirects);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the partial setup is undone
    // here.
    tear_down();
    throw;
  }
}

NetnsOrigin::~NetnsOrigin() { tear_down(); }

void NetnsOrigin::create_network() {
  remove_stale_networks();
  int sequence = 0;
  {
    std::lock_guard lock(live_mutex);
    sequence = next_sequence++;
  }
  const pid_t pid = ::getpid();
  netns_ = netns_name(pid, sequence);
  host_link_ = link_name(pid, sequence, 'h');
  inner_link_ = link_name(pid, sequence, 'n');

  const auto [slot, lock_fd] = take_slot();
  // Stored at once, so that tear_down() releases the slot if a later step throws.
  slot_lock_fd_ = lock_fd;
  host_address_ = fmt::format("198.18.{}.1", slot);
  address_ = fmt::format("198.18.{}.10", slot);

  ip_or_throw({"netns", "add", netns_});
  // Set directly after the namespace exists, so that a failure in the steps below still removes
  // it.
  netns_made_ = true;
  {
    std::lock_guard lock(live_mutex);
    // From here on remove_stale_networks(), run for another origin in this process, leaves this
    // namespace alone.
    live_namespaces.insert(netns_);
  }
  ip_or_throw({"link", "add", host_link_, "type", "veth", "peer", "name", inner_link_});
  // Moving a link to another namespace drops its addresses and takes it down, so the inner side is
  // configured only after the move.
  ip_or_throw({"link", "set", inner_link_, "netns", netns_});
  ip_or_throw({"address", "add", host_address_ + "/24", "dev", host_link_});
  ip_or_throw({"link", "set", host_link_, "up"});
  ip_or_throw({"-n", netns_, "address", "add", address_ + "/24", "dev", inner_link_});
  ip_or_throw({"-n", netns_, "link", "set", inner_link_, "up"});
  // Loopback starts out down in a new namespace.
  ip_or_throw({"-n", netns_, "link", "set", "lo", "up"});
}

void NetnsOrigin::start_server(const std::vector<OriginRedirect>& redirects) {
  std::string pattern = (fs::temp_directory_path() / "melvra-origin-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw OriginUnavailable("mkdtemp failed for the origin's folder");
  workdir_ = pattern;
  // nginx creates temp/body and its siblings itself, but not their parent folder.
  fs::create_directories(workdir_ / "temp");

  std::string locations;
  for (const auto& redirect : redirects) {
    // "location =" matches this exact path only. The doubled braces are fmt's escape for single
    // ones, here and in the configuration below.
    locations += fmt::format("    location = {} {{ return 302 {}; }}\n", nginx_string(redirect.path),
                             nginx_string(redirect.location));
  }
  // One process (no master, no workers) that stays in the foreground: it is
  // the process started here, so stopping it stops the whole server, and it
  // keeps root's rights to read the media folder.
  const auto in_work = [this](const fs::path& name) { return nginx_string((workdir_ / name).string()); };
  // The server block's access_log overrides the "off" above it. The origin format must stay in
  // step with parse_log_line(): four fields parted by spaces, then the quoted range. $uri carries
  // no query string, and $body_bytes_sent leaves out the response headers.
  const std::string config = fmt::format(
      R"(daemon off;
master_process off;
pid {pid};
error_log {error_log} warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  log_format origin '$request_method $uri $status $body_bytes_sent "$http_range"';
  client_body_temp_path {body_temp};
  proxy_temp_path {proxy_temp};
  fastcgi_temp_path {fastcgi_temp};
  uwsgi_temp_path {uwsgi_temp};
  scgi_temp_path {scgi_temp};
  types {{ audio/mpeg mp3; application/vnd.apple.mpegurl m3u8; video/mp2t ts; }}
  default_type application/octet-stream;
  server {{
    listen {address}:80;
    server_name _;
    root {root};
    access_log {access_log} origin;
{locations}  }}
}}
)",
      fmt::arg("pid", in_work("nginx.pid")), fmt::arg("error_log", in_work("error.log")),
      fmt::arg("body_temp", in_work("temp/body")), fmt::arg("proxy_temp", in_work("temp/proxy")),
      fmt::arg("fastcgi_temp", in_work("temp/fastcgi")), fmt::arg("uwsgi_temp", in_work("temp/uwsgi")),
      fmt::arg("scgi_temp", in_work("temp/scgi")), fmt::arg("address", address_),
      fmt::arg("root", nginx_string(docroot_.string())), fmt::arg("access_log", in_work("access.log")),
      fmt::arg("locations", locations));
  write_file(workdir_ / "nginx.conf", config);
  // Made before nginx starts, so the log can be read before the first request.
  write_file(workdir_ / "access.log", "");

  // Both lookups already succeeded in unavailable_reason(), which the constructor calls first; the
  // dereferences below rely on that.
  const auto ip_path = find_program("ip");
  const auto nginx_path = find_program("nginx");
  // `ip netns exec` enters the namespace and then becomes nginx by exec, so the spawned process id
  // is nginx's own. The -e option covers errors raised before the configuration is read.
  std::vector<std::string> argv_texts = {*ip_path,
                                         "netns",
                                         "exec",
                                         netns_,
                                         *nginx_path,
                                         "-e",
                                         (workdir_ / "error.log").string(),
                                         "-p",
                                         workdir_.string() + "/",
                                         "-c",
                                         (workdir_ / "nginx.conf").string()};
  // These pointers lead into argv_texts, which must stay unchanged until the spawn; the list ends
  // with a null pointer.
  std::vector<char*> argv;
  for (auto& text : argv_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const std::string output = (workdir_ / "server.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after stdout is opened, so that stderr lands in server.out as well.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = spawn_with_default_signals(&pid, argv_texts[0].c_str(), &actions, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The error number is the return value, not errno.
  if (rc != 0) throw OriginUnavailable(fmt::format("cannot start nginx in {}: {}", netns_, std::strerror(rc)));
  server_pid_ = pid;

  const bool accepting = eventually(
      [&] {
        if (accepts_connections(address_)) return true;
        int status = 0;
        // Notices an nginx that ended, for instance over its configuration, and reports its output
        // instead of polling until the timeout.
        if (::waitpid(server_pid_, &status, WNOHANG) == server_pid_) {
          // The process has been reaped and its id may be reused, so tear_down() must not signal
          // it.
          server_pid_ = -1;
          throw OriginUnavailable(fmt::format("nginx in {} ended at start:\n{}\n{}", netns_, read_file(output),
                                              read_file(workdir_ / "error.log")));
        }
        return false;
      },
      kStartTimeout);
  if (!accepting) {
    throw OriginUnavailable(fmt::format("nginx in {} does not accept connections on {}:80:\n{}\n{}", netns_,
                                        address_, read_file(output), read_file(workdir_ / "error.log")));
  }
}

// Each step checks its member and resets it, so this works after a partial setup. The server goes
// first, and the slot lock last, so that no cooperating process takes the subnet while its address
// may still be in place.
void NetnsOrigin::tear_down() noexcept {
  if (server_pid_ > 0) {
    ::kill(server_pid_, SIGTERM);
    int status = 0;
    // waitpid returns 0 while nginx still runs; its process id or an error ends the wait. Still 0
    // after three seconds means SIGTERM was not enough.
    pid_t done = 0;
    (void)eventually([&] { return (done = ::waitpid(server_pid_, &status, WNOHANG)) != 0; }, 3s);
    if (done == 0) {
      ::kill(server_pid_, SIGKILL);
      // A signal may interrupt the blocking wait, so EINTR tries again.
      while (::waitpid(server_pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    server_pid_ = -1;
  }
  if (netns_made_) {
    remove_network(netns_, host_link_);
    netns_made_ = false;
    std::lock_guard lock(live_mutex);
    live_namespaces.erase(netns_);
  }
  if (!workdir_.empty()) {
    std::error_code ignored;
    fs::remove_all(workdir_, ignored);
    workdir_.clear();
  }
  if (slot_lock_fd_ >= 0) {
    ::close(slot_lock_fd_);
    slot_lock_fd_ = -1;
  }
}

// The path has to bring its own leading slash.
std::string NetnsOrigin::url(std::string_view path) const { return fmt::format("http://{}{}", address_, path); }

std::vector<OriginRequest> NetnsOrigin::requests() const {
  const std::string log = read_file(workdir_ / "access.log");
  std::vector<OriginRequest> out;
  // log_offset_ is the log's size at the last clear_requests(); only what was written after it
  // counts.
  if (log_offset_ >= log.size()) return out;
  for (const auto& line : lines_of(std::string_view(log).substr(log_offset_))) {
    // Lines that do not parse are skipped, such as a last line cut off in mid-write.
    if (auto request = parse_log_line(line)) out.push_back(std::move(*request));
  }
  return out;
}

std::vector<OriginRequest> NetnsOrigin::wait_for_requests(
    const std::function<bool(const std::vector<OriginRequest>&)>& done, std::chrono::milliseconds timeout) const {
  // Filled anew on each poll, so after a timeout the caller gets the last list read, for which
  // `done` did not hold.
  std::vector<OriginRequest> seen;
  (void)eventually([&] { return done(seen = requests()); }, timeout);
  return seen;
}

// Moves the starting point instead of emptying the file, which nginx keeps open. nginx logs a
// request when it finishes, so one still in progress now will show up afterwards.
void NetnsOrigin::clear_requests() { log_offset_ = read_file(workdir_ / "access.log").size(); }

}  // namespace melvra::test
