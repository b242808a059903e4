/*
 * Runs a real gRPC server whose calls are played by blocking scripts, one thread for each call.
 * gRPC's callbacks note what happened in the call's Shared block, under its mutex, and signal its
 * condition variable; the methods a script uses start an operation on the reactor and then wait
 * there for the matching callback. CreateReactor builds the call, its Shared block and its reactor
 * in that order, then starts the script's thread. Destruction marks everything as stopping so that
 * waits end, joins the script threads and shuts the server down last. Two small socket helpers for
 * failing connections follow at the end.
 */
#include "support/grpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

namespace melvra::test {

namespace {

// A message may arrive split over several slices, so their bytes are joined in order. A buffer
// that cannot be dumped gives an empty frame, the same result as an empty message.
Frame frame_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  Frame out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) out.insert(out.end(), slice.begin(), slice.end());
  return out;
}

}  // namespace

// What the script thread and gRPC's callbacks share about one call.
struct GrpcCall::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  Reactor* reactor = nullptr;  // valid until the call is finished
  // Each message goes into both containers: receive() takes from this one, while `received` keeps
  // the full record for the test.
  std::deque<Frame> unread;
  std::vector<Frame> received;
  // Set by a failed read, which is also how gRPC reports that the client has finished sending, and
  // again by OnDone.
  bool reads_ended = false;
  bool headers_pending = false;
  bool write_pending = false;
  bool write_ok = true;
  bool cancelled = false;
  bool finished = false;  // Finish was called: the reactor is not touched again
  bool stopping = false;  // the server is going away
};

class GrpcCall::Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  // The first read starts before gRPC has the reactor; gRPC holds such operations back until
  // CreateReactor has returned it. From then on OnReadDone keeps one read in flight.
  explicit Reactor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { StartRead(&read_buffer_); }

  // gRPC reads from this buffer until OnWriteDone, so it lives in the reactor and not on the stack
  // of send(), which may give up waiting earlier.
  grpc::ByteBuffer write_buffer;

  void OnSendInitialMetadataDone(bool) override {
    std::lock_guard lock(shared_->mutex);
    shared_->headers_pending = false;
    shared_->changed.notify_all();
  }
  void OnReadDone(bool ok) override {
    {
      std::lock_guard lock(shared_->mutex);
      if (!ok) {
        shared_->reads_ended = true;
      } else {
        Frame frame = frame_of(read_buffer_);
        shared_->unread.push_back(frame);
        shared_->received.push_back(std::move(frame));
      }
      shared_->changed.notify_all();
    }
    // The next read reuses read_buffer_, so it starts after the frame has been copied out. The
    // mutex is already released here.
    if (ok) StartRead(&read_buffer_);
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(shared_->mutex);
    shared_->write_pending = false;
    shared_->write_ok = ok;
    shared_->changed.notify_all();
  }
  void OnCancel() override {
    std::lock_guard lock(shared_->mutex);
    shared_->cancelled = true;
    shared_->changed.notify_all();
  }
  // gRPC's last callback for the call, which comes only after Finish. Clearing the pointer and
  // ending the reads wakes a receive() that is still waiting.
  void OnDone() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->reactor = nullptr;
      shared_->reads_ended = true;
      shared_->changed.notify_all();
    }
    // The block above has released the mutex first: this delete drops the reactor's share of
    // Shared, possibly the last one, and the mutex lives in there.
    delete this;
  }

 private:
  std::shared_ptr<Shared> shared_;
  grpc::ByteBuffer read_buffer_;
};

std::string GrpcCall::header(const std::string& key) const {
  const auto it = metadata_.find(key);
  return it == metadata_.end() ? std::string() : it->second;
}

// The reactor is used only from the script's thread and only until it calls
// Finish, and gRPC's callbacks take the mutex: so it is called unlocked.
bool GrpcCall::open() {
  Reactor* reactor = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->finished || shared_->stopping) return false;
    // Set before the operation starts. Set afterwards, it could overwrite the callback's false,
    // and the wait below would run to its deadline.
    shared_->headers_pending = true;
    // While `finished` is false the pointer is valid, because OnDone cannot come before Finish.
    reactor = shared_->reactor;
  }
  reactor->StartSendInitialMetadata();
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return !shared_->headers_pending || shared_->stopping; });
  return !shared_->headers_pending;
}

bool GrpcCall::send(const Frame& frame) {
  Reactor* reactor = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->finished || shared_->stopping) return false;
    shared_->write_pending = true;
    reactor = shared_->reactor;
  }
  grpc::Slice slice(frame.data(), frame.size());
  reactor->write_buffer = grpc::ByteBuffer(&slice, 1);
  reactor->StartWrite(&reactor->write_buffer);
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return !shared_->write_pending || shared_->stopping; });
  // False covers a write that failed, one still pending after ten seconds and one interrupted by
  // the server stopping.
  return !shared_->write_pending && shared_->write_ok;
}

std::optional<Frame> GrpcCall::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, timeout, [&] {
    return !shared_->unread.empty() || shared_->reads_ended || shared_->stopping;
  });
  // The queue decides, not the reason for waking: messages that came before the client stopped
  // sending are still handed out one by one, and none is returned once they are used up.
  if (shared_->unread.empty()) return std::nullopt;
  Frame frame = std::move(shared_->unread.front());
  shared_->unread.pop_front();
  return frame;
}

void GrpcCall::finish(const grpc::Status& status) {
  Reactor* reactor = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->finished) return;
    // Claimed under the mutex, so the first status wins. The script thread's closing finish(OK)
    // thus does nothing when the script has already finished the call itself.
    shared_->finished = true;
    reactor = shared_->reactor;
  }
  reactor->Finish(status);
}

bool GrpcCall::wait_cancelled(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  // Stopping ends the wait too, but the result then stays false unless the client really
  // cancelled.
  shared_->changed.wait_for(lock, timeout, [&] { return shared_->cancelled || shared_->stopping; });
  return shared_->cancelled;
}

bool GrpcCall::cancelled() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->cancelled;
}

std::vector<Frame> GrpcCall::received() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->received;
}

// Shared by the server object and its Service. Calls stay in the list after they end, so a test
// can still inspect them by index.
struct GrpcTestServer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Script script;
  std::vector<std::shared_ptr<GrpcCall>> calls;
  std::vector<std::thread> threads;
  bool stopping = false;
};

class GrpcTestServer::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    auto call = std::make_shared<GrpcCall>();
    call->method_ = context->method();
    call->authority_ = context->host();
    for (const auto& [key, value] : context->client_metadata()) {
      call->metadata_.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    call->shared_ = std::make_shared<GrpcCall::Shared>();
    // Owned by itself: OnDone deletes it.
    auto* reactor = new GrpcCall::Reactor(call->shared_);
    call->shared_->reactor = reactor;

    // Held from the stopping check until the thread is stored, so the destructor either finds this
    // thread in the list or has this call refused. The order is the state's mutex first, then a
    // call's, here as in the destructor.
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) {
      call->finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server stopping"));
      return reactor;
    }
    state_->calls.push_back(call);
    // A copy, so a later set_script leaves calls that are already running alone. The thread also
    // holds the call by shared_ptr and can outlast the gRPC side of it.
    Script script = state_->script;
    state_->threads.emplace_back([call, script = std::move(script)] {
      if (script) {
        script(*call);
      } else {
        call->open();
        call->wait_cancelled(std::chrono::minutes(5));
      }
      call->finish(grpc::Status::OK);
    });
    state_->changed.notify_all();
    return reactor;
  }

 private:
  std::shared_ptr<State> state_;
};

GrpcTestServer::GrpcTestServer(GrpcServerOptions options)
    : state_(std::make_shared<State>()), service_(std::make_unique<Service>(state_)) {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (options.tls) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({options.tls->key_pem, options.tls->cert_pem});
    credentials = grpc::SslServerCredentials(ssl);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder builder;
  int port = 0;
  // `port` is filled in by BuildAndStart and stays 0 when the address could not be bound, hence
  // the check on both results below.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port), credentials, &port);
  // The server keeps this raw pointer. service_ is declared before server_, so it is destroyed
  // after it.
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port <= 0) throw std::runtime_error("the test gRPC server did not start");
  port_ = static_cast<std::uint16_t>(port);
}

GrpcTestServer::~GrpcTestServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    for (const auto& call : state_->calls) {
      std::lock_guard call_lock(call->shared_->mutex);
      call->shared_->stopping = true;
      call->shared_->changed.notify_all();
    }
    // Taken out and joined without the mutex, since a script may itself be calling a method that
    // needs it, such as call_count(). No thread can be added any more, because CreateReactor now
    // sees `stopping`.
    threads = std::move(state_->threads);
  }
  for (auto& thread : threads) thread.join();
  // By now each script thread has finished its call; whatever is still open after two seconds is
  // cancelled by gRPC.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

void GrpcTestServer::set_script(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

std::string GrpcTestServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::size_t GrpcTestServer::call_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls.size();
}

bool GrpcTestServer::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->calls.size() >= count; });
}

std::shared_ptr<GrpcCall> GrpcTestServer::call(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  // An index that has not arrived yet gives null and does not wait; wait_for_calls comes first.
  return index < state_->calls.size() ? state_->calls[index] : nullptr;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port at bind, and getsockname reads it back
  // into `address`.
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the silent listener did not start");
  }
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Bound but not put into listening, then closed: the kernel has named a free port, and a
  // connection to it is refused as long as nobody else takes it.
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free port");
  return ntohs(address.sin_port);
}

}  // namespace melvra::test
