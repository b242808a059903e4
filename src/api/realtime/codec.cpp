#include "api/realtime/codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "api/realtime/wire_check.h"
#include "core/log.h"

namespace melvra::realtime {

namespace pb = google::protobuf;

namespace {

constexpr std::string_view kLogTarget = "melvra_lib::api::realtime::codec";

void forward_protobuf_log(pb::LogLevel level, const char* file, int line, const std::string& message) {
  // Only reachable through a bug of ours: the wire check refuses what
  // libprotobuf would complain about.
  MELVRA_DEBUG(kLogTarget, log::tag::grpc, "libprotobuf ({}) {}:{}: {}", static_cast<int>(level), file, line,
               message);
}

// The map pairs of `message` and of every message below it keep only the
// last value of each key. Kept pairs stay in the order of their last
// occurrence.
void keep_last_value_per_key(pb::Message& message) {
  const pb::Reflection& reflection = *message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!field->is_repeated()) {
      keep_last_value_per_key(*reflection.MutableMessage(&message, field));
      continue;
    }
    const int count = reflection.FieldSize(message, field);
    if (is_pair_list_entry(*field->message_type())) {
      const pb::FieldDescriptor* key_field = field->message_type()->FindFieldByNumber(1);
      // Index of the last pair of each key.
      std::unordered_map<std::string, int> last;
      std::string scratch;
      for (int i = 0; i < count; ++i) {
        const pb::Message& pair = reflection.GetRepeatedMessage(message, field, i);
        last[pair.GetReflection()->GetStringReference(pair, key_field, &scratch)] = i;
      }
      if (static_cast<int>(last.size()) == count) continue;
      int kept = 0;
      for (int i = 0; i < count; ++i) {
        const pb::Message& pair = reflection.GetRepeatedMessage(message, field, i);
        if (last.at(pair.GetReflection()->GetStringReference(pair, key_field, &scratch)) != i) continue;
        if (i != kept) reflection.SwapElements(&message, field, i, kept);
        ++kept;
      }
      for (int i = kept; i < count; ++i) reflection.RemoveLast(&message, field);
      continue;
    }
    for (int i = 0; i < count; ++i) keep_last_value_per_key(*reflection.MutableRepeatedMessage(&message, field, i));
  }
}

bool parse_into(pb::Message& message, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return true;
  pb::io::CodedInputStream input(data, static_cast<int>(size));
  input.SetRecursionLimit(kDecodeDepthBudget);
  return message.MergeFromCodedStream(&input) && input.ConsumedEntireMessage();
}

}  // namespace

void install_protobuf_log_handler() {
  static std::once_flag once;
  std::call_once(once, [] { pb::SetLogHandler(&forward_protobuf_log); });
}

std::expected<void, std::string> merge_into(pb::Message& message, std::span<const std::uint8_t> bytes) {
  install_protobuf_log_handler();
  // libprotobuf reads buffers of up to INT_MAX bytes; nothing on the session's
  // paths comes near (gRPC refuses messages of over 4 MiB).
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string(kDecodeErrorPrefix) + "buffer underflow");
  }
  const pb::Descriptor& type = *message.GetDescriptor();
  const auto facts = check_wire(type, bytes);
  if (!facts) return std::unexpected(facts.error().text());

  // The check accepted the bytes, so libprotobuf reads them in full.
  bool ok = false;
  if (facts->long_keys_or_lengths) {
    const std::string rewritten = shortest_form(type, bytes);
    ok = parse_into(message, reinterpret_cast<const std::uint8_t*>(rewritten.data()), rewritten.size());
  } else {
    ok = parse_into(message, bytes.data(), bytes.size());
    if (ok && facts->skipped_fields) message.DiscardUnknownFields();
  }
  if (!ok) {
    MELVRA_ERROR(kLogTarget, log::tag::grpc, "libprotobuf refused a checked {} of {} bytes", type.full_name(),
                 bytes.size());
    return std::unexpected(std::string(kDecodeErrorPrefix) + "message refused by the parser");
  }
  if (facts->map_pairs) keep_last_value_per_key(message);
  return {};
}

std::expected<void, std::string> decode_into(pb::Message& message, std::span<const std::uint8_t> bytes) {
  message.Clear();
  auto status = merge_into(message, bytes);
  if (!status) message.Clear();
  return status;
}

std::expected<ClientEvent, std::string> decode_client_event(std::span<const std::uint8_t> bytes) {
  return decode<ClientEvent>(bytes);
}

std::expected<ServerEvent, std::string> decode_server_event(std::span<const std::uint8_t> bytes) {
  return decode<ServerEvent>(bytes);
}

std::size_t encoded_length(const pb::Message& message) { return message.ByteSizeLong(); }

std::vector<std::uint8_t> encode(const pb::Message& message) {
  install_protobuf_log_handler();
  const std::size_t size = message.ByteSizeLong();
  std::vector<std::uint8_t> out(size);
  // The sizes just computed are cached in the message; this writes with them.
  if (size != 0) message.SerializeWithCachedSizesToArray(out.data());
  return out;
}

}  // namespace melvra::realtime
