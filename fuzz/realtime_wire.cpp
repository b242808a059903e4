// The realtime wire check and decoder, on both message types of the session.
// Bytes the check accepts must parse in libprotobuf (as they are, or in their
// shortest form), and what decodes re-encodes to a stable form: the encoding
// passes the check as it is, decodes to an equal message and encodes to the
// same bytes again.
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "api/realtime/codec.h"
#include "api/realtime/wire_check.h"
#include "fuzz_support.h"

namespace pb = google::protobuf;
namespace realtime = melvra::realtime;

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Equal messages; a NaN that went through equals itself.
bool same(const pb::Message& left, const pb::Message& right) {
  pb::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  pb::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(left, right);
}

void check_one(const pb::Message& prototype, std::span<const std::uint8_t> input) {
  const pb::Descriptor& type = *prototype.GetDescriptor();
  const auto facts = realtime::check_wire(type, input);
  const std::unique_ptr<pb::Message> decoded(prototype.New());
  const auto status = realtime::decode_into(*decoded, input);
  FUZZ_CHECK(facts.has_value() == status.has_value());
  if (!facts) {
    FUZZ_CHECK(status.error() == facts.error().text());
    FUZZ_CHECK(decoded->ByteSizeLong() == 0);
    return;
  }

  const std::unique_ptr<pb::Message> parsed(prototype.New());
  if (facts->long_keys_or_lengths) {
    const std::string shortest = realtime::shortest_form(type, input);
    const auto again = realtime::check_wire(type, as_bytes(shortest));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(!again->long_keys_or_lengths && !again->skipped_fields);
    FUZZ_CHECK(parsed->ParseFromString(shortest));
  } else {
    FUZZ_CHECK(parsed->ParseFromArray(input.data(), static_cast<int>(input.size())));
  }

  const auto first = realtime::encode(*decoded);
  FUZZ_CHECK(first.size() == realtime::encoded_length(*decoded));
  const auto first_facts = realtime::check_wire(type, first);
  FUZZ_CHECK(first_facts.has_value());
  FUZZ_CHECK(!first_facts->skipped_fields && !first_facts->long_keys_or_lengths);
  const std::unique_ptr<pb::Message> again(prototype.New());
  FUZZ_CHECK(realtime::decode_into(*again, first).has_value());
  FUZZ_CHECK(same(*decoded, *again));
  FUZZ_CHECK(realtime::encode(*again) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_one(realtime::ClientEvent::default_instance(), input);
  check_one(realtime::ServerEvent::default_instance(), input);
  return 0;
}
