// The codec of the realtime session's messages.
//
// The native side carries these messages without acting on them: it decodes
// what the page or the server sends and encodes the decoded message again.
// Decoding is strict and its failures carry the exact text the page receives
// (see wire_check.h); what passes through changes only as decoding and
// encoding again change it:
// - undeclared fields and oneof variants vanish;
// - a singular field sent with its default value is not written again, an
//   optional one is;
// - `Queue.shuffle_order` always goes on packed; repeated fields keep their
//   order; a map key that came twice keeps its last value, and map entries
//   may change order;
// - every enumeration value, listed or not, goes on unchanged.
//
//   auto event = realtime::decode_client_event(bytes);
//   if (!event) return std::unexpected(event.error());
//   outbox.push(realtime::encode(*event));
//
// Encoding caches sizes inside the message: one message is encoded by one
// thread at a time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "realtime.pb.h"

namespace melvra::realtime {

// Reads `bytes` into `message` as parsing on top of it does (later scalars
// win, message fields merge, lists append, a later map value of a key wins).
// Bytes that the wire check refuses leave the message as it was.
std::expected<void, std::string> merge_into(google::protobuf::Message& message, std::span<const std::uint8_t> bytes);

// `merge_into` a cleared message; the message is left cleared on failure.
std::expected<void, std::string> decode_into(google::protobuf::Message& message, std::span<const std::uint8_t> bytes);

template <std::derived_from<google::protobuf::Message> M>
std::expected<M, std::string> decode(std::span<const std::uint8_t> bytes) {
  M message;
  if (auto status = decode_into(message, bytes); !status) return std::unexpected(std::move(status.error()));
  return message;
}

// What the page sends through `realtime_send`.
std::expected<ClientEvent, std::string> decode_client_event(std::span<const std::uint8_t> bytes);
// What the server sends on the session's response stream.
std::expected<ServerEvent, std::string> decode_server_event(std::span<const std::uint8_t> bytes);

// The exact number of bytes `encode` gives.
std::size_t encoded_length(const google::protobuf::Message& message);

// Fields in number order, each written when set (singular fields: when not
// their default); one allocation of exactly the encoded length.
std::vector<std::uint8_t> encode(const google::protobuf::Message& message);

// Routes libprotobuf's own log lines into the program's log (debug level)
// instead of standard error. Idempotent; the codec's functions call it too.
void install_protobuf_log_handler();

}  // namespace melvra::realtime
