// Seeded mutations of valid events: whatever the wire check accepts,
// libprotobuf parses, and encoding what was decoded is stable; whatever it
// refuses, decoding refuses with the same text.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/realtime/codec.h"
#include "api/realtime/wire_check.h"
#include "realtime/wire_bytes.h"

namespace melvra::realtime {
namespace {

namespace pb = google::protobuf;
using Bytes = std::vector<std::uint8_t>;

template <typename M>
Bytes encoded(const char* text) {
  M message;
  EXPECT_TRUE(pb::TextFormat::ParseFromString(text, &message)) << text;
  return encode(message);
}

std::vector<Bytes> corpus() {
  return {
      encoded<ServerEvent>(R"(sequence: 300 chat { id: "m" user { id: "u" nickname: "Ника" title { id: "t" }
          style { color: "red" } } content: "привет 🎵" edited: true edited_at_ms: 0
          attachments { track { id: "t1" artists { name: "A" stats { plays: 5 tracks: 0 } } duration: 215
          genres: "" genres: "rock" features { bpm: 120.5 } release { limited: true } album: "" } }
          attachments { playlist { id: "p" length { tracks: 3 seconds: 0 } } } attachments { } })"),
      encoded<ServerEvent>(R"(sequence: 1 room { room_id: "r" sender_id: "s" at_ms: -1 sync { room_id: "r"
          state: PLAYBACK_STATE_PLAYING position_ms: 99 track { id: "x" stats { likes: 2 } } } })"),
      encoded<ServerEvent>(R"(notification { id: "n" type: NOTIFICATION_KIND_GIFT params { key: "a" value: "1" }
          params { key: "b" } params { } read_at_ms: 0 })"),
      encoded<ServerEvent>(R"(error { code: "E" status: 404 validation_issues { field: "f" }
          params { key: "k" value: "v" } ban { expires_at_ms: 0 } })"),
      encoded<ServerEvent>(R"(playback { now { track_id: "t" duration_ms: 0 context_kind: 99 }
          queue { tracks { id: "a" } shuffle_order: [2, 0, 1, 300] repeat: REPEAT_MODE_TRACK } })"),
      encoded<ClientEvent>(R"(remote { target_session_id: "s" action: REMOTE_ACTION_SET_VOLUME volume: 0.25
          queue { tracks { id: "q" } shuffle_order: [1, 0] index: 1 } sent_at_ms: 7 })"),
      encoded<ClientEvent>(R"(playback { state: PLAYBACK_STATE_PAUSED track { id: "t" tags: "x" }
          context { kind: CONTEXT_KIND_MIX title: "" } room_id: "r" })"),
      encoded<ClientEvent>(R"(presence { presence: PRESENCE_ONLINE })"),
      // An undeclared field with a group, and a long key: both valid.
      test::hex("08 05 63 08 01 6b 6c 64 62 02 00 00 88 80 80 80 80 00 07"),
  };
}

// One random change of the kinds that matter on this wire: bits, lost and
// extra bytes, cut ends, repeated or borrowed slices, and varints made longer
// than they need be.
void mutate(Bytes& bytes, const std::vector<Bytes>& others, std::mt19937& rng) {
  const auto pick = [&rng](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound)(rng);
  };
  static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x07, 0x0b, 0x0c, 0x12, 0x63, 0x64, 0x7f, 0x80, 0xff};
  switch (pick(8)) {
    case 0:
      if (!bytes.empty()) bytes[pick(bytes.size() - 1)] ^= static_cast<std::uint8_t>(1U << pick(7));
      break;
    case 1:
      if (!bytes.empty()) bytes[pick(bytes.size() - 1)] = static_cast<std::uint8_t>(pick(255));
      break;
    case 2:
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pick(bytes.size())),
                   kInteresting[pick(std::size(kInteresting) - 1)]);
      break;
    case 3:
      if (!bytes.empty()) {
        const std::size_t at = pick(bytes.size() - 1);
        const std::size_t count = std::min(bytes.size() - at, 1 + pick(3));
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
      }
      break;
    case 4:
      bytes.resize(pick(bytes.size()));
      break;
    case 5:
      if (!bytes.empty()) {
        const std::size_t at = pick(bytes.size() - 1);
        const Bytes slice(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 1 + pick(8))));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pick(bytes.size())), slice.begin(), slice.end());
      }
      break;
    case 6: {
      const Bytes& other = others[pick(others.size() - 1)];
      if (other.empty()) break;
      const std::size_t at = pick(other.size() - 1);
      const std::size_t end = std::min(other.size(), at + 1 + pick(16));
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pick(bytes.size())),
                   other.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(end));
      break;
    }
    default: {
      // A one-byte varint (often a key or a length) written with extra
      // continuation bytes: the same value, up to ten bytes long.
      if (bytes.empty()) break;
      const std::size_t at = pick(bytes.size() - 1);
      if (bytes[at] >= 0x80) break;
      const std::size_t extra = 1 + pick(8);
      const std::uint8_t last = bytes[at];
      bytes[at] = static_cast<std::uint8_t>(last | 0x80);
      Bytes tail(extra, 0x80);
      tail.back() = 0x00;
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at + 1), tail.begin(), tail.end());
      break;
    }
  }
}

struct Tally {
  int accepted = 0;
  int refused = 0;
  int rewritten = 0;
  int skipped = 0;
  int pairs = 0;
};

void check_one(const pb::Message& type, const Bytes& input, Tally& tally) {
  const pb::Descriptor& descriptor = *type.GetDescriptor();
  const auto facts = check_wire(descriptor, input);
  const std::unique_ptr<pb::Message> decoded(type.New());
  const auto status = decode_into(*decoded, input);
  if (!facts) {
    ++tally.refused;
    ASSERT_FALSE(status) << "input: " << test::to_hex(input);
    EXPECT_EQ(status.error(), facts.error().text());
    return;
  }
  ++tally.accepted;
  tally.rewritten += facts->long_keys_or_lengths ? 1 : 0;
  tally.skipped += facts->skipped_fields ? 1 : 0;
  tally.pairs += facts->map_pairs ? 1 : 0;

  // libprotobuf reads what the check accepted: the bytes as they came, or
  // their shortest form where libprotobuf refuses long keys and lengths.
  const std::unique_ptr<pb::Message> parsed(type.New());
  if (facts->long_keys_or_lengths) {
    const std::string shortest = shortest_form(descriptor, input);
    const auto again = check_wire(descriptor, test::as_bytes(shortest));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(again->long_keys_or_lengths);
    EXPECT_FALSE(again->skipped_fields);
    ASSERT_TRUE(parsed->ParseFromString(shortest)) << "input: " << test::to_hex(input);
  } else {
    ASSERT_TRUE(parsed->ParseFromArray(input.data(), static_cast<int>(input.size())))
        << "input: " << test::to_hex(input);
  }
  ASSERT_TRUE(status) << status.error() << "\ninput: " << test::to_hex(input);

  // Encoding is stable: what was written decodes to the same message and
  // is written the same way again.
  const auto first = encode(*decoded);
  const auto facts_of_first = check_wire(descriptor, first);
  ASSERT_TRUE(facts_of_first) << facts_of_first.error().text();
  EXPECT_FALSE(facts_of_first->skipped_fields);
  EXPECT_FALSE(facts_of_first->long_keys_or_lengths);
  const std::unique_ptr<pb::Message> again(type.New());
  ASSERT_TRUE(decode_into(*again, first));
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*decoded, *again)) << "input: " << test::to_hex(input);
  EXPECT_EQ(encode(*again), first) << "input: " << test::to_hex(input);
}

TEST(RealtimeCodecMutations, AcceptedBytesParseAndEncodeStably) {
  const auto seeds = corpus();
  constexpr int kRounds = 100000;
  std::mt19937 rng(20240611);
  Tally client;
  Tally server;
  for (int round = 0; round < kRounds; ++round) {
    Bytes input = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int changes = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < changes; ++i) mutate(input, seeds, rng);
    check_one(ClientEvent::default_instance(), input, client);
    check_one(ServerEvent::default_instance(), input, server);
    if (testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "stopped at round " << round;
      return;
    }
  }
  // The run means something only when both sides of the check are hit
  // often, and the rarer paths of parsing too.
  for (const auto* tally : {&client, &server}) {
    EXPECT_GT(tally->accepted, 3000);
    EXPECT_GT(tally->refused, 3000);
    EXPECT_GT(tally->rewritten, 300);
    EXPECT_GT(tally->skipped, 1000);
  }
  EXPECT_GT(server.pairs, 300);

}

}  // namespace
}  // namespace melvra::realtime
