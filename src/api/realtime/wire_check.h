// The wire check that runs over every realtime message before libprotobuf
// parses it. libprotobuf is lenient where the realtime protocol is strict (a
// declared field with another wire type becomes an unknown field there) and
// its failures carry no reason; the check decides, from the message
// descriptors alone, whether the bytes are a valid message, and when they
// are not, which error and which chain of fields led to it.
//
// Rules the check applies, for every message type:
// - A key is a varint of at most 4294967295 whose wire type is 0 to 5 and
//   whose field number is not 0.
// - A declared field must arrive with its own wire type; repeated numeric
//   fields also accept the packed form (wire type 2).
// - Varints are at most ten bytes, the tenth at most 1. Lengths and fixed
//   values must fit in what is left of the whole buffer. A nested message is
//   read on until its declared end and must end exactly there.
// - Text fields of proto3 files must be valid UTF-8.
// - Undeclared fields are skipped by their wire type; a group is skipped up
//   to the end-group key of the same field number.
// - Depth: the top message's fields are read with a budget of 100. A nested
//   message or a skipped group needs a budget above 0 and reads its inside
//   with one less; skipping any field needs a budget above 0.
//
// The error text lists one "Message.field" level per field that led to the
// error, innermost first; a oneof variant's level names the oneof. An error
// in a key, in a skipped field or in the length of a nested message carries
// only the levels above the message it occurs in.
//
// A map's pairs (a real map field, or a repeated message `<Name>Entry` nested
// in the message that uses it, holding only `key` = 1 and `value` = 2) add no
// level of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace melvra::realtime {

// The common beginning of every decode error text.
inline constexpr std::string_view kDecodeErrorPrefix = "failed to decode Protobuf message: ";

// The depth budget of a message's own fields.
inline constexpr int kDecodeDepthBudget = 100;

struct DecodeError {
  std::string description;
  // "Message.field" levels, innermost first.
  std::vector<std::string_view> levels;

  // "failed to decode Protobuf message: Inner.field: Outer.field: description"
  std::string text() const;
};

// What parsing has to set right after an accepted check.
struct WireFacts {
  // Undeclared fields were skipped; libprotobuf keeps them unless told not to.
  bool skipped_fields = false;
  // Map pairs arrived; a key that comes twice keeps its last value.
  bool map_pairs = false;
  // A key or a length took more than five bytes. Valid here, but
  // libprotobuf refuses such keys and lengths, so the bytes are rewritten
  // with `shortest_form` before they are parsed.
  bool long_keys_or_lengths = false;
};

std::expected<WireFacts, DecodeError> check_wire(const google::protobuf::Descriptor& type,
                                                 std::span<const std::uint8_t> bytes);

// The declared content of bytes that `check_wire` accepted for `type`, with
// every key and length in its shortest form and the undeclared fields left
// out. Values are copied as they are.
std::string shortest_form(const google::protobuf::Descriptor& type, std::span<const std::uint8_t> bytes);

// Whether `type` is the pair type of a text-to-text map declared as a list
// of pairs (see above). Real map entries answer false: libprotobuf keeps the
// last value of their keys itself.
bool is_pair_list_entry(const google::protobuf::Descriptor& type);

}  // namespace melvra::realtime
