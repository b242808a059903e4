// The realtime codec against byte tables: how each message is written, what
// decoding and encoding again keep and drop, and the exact error texts with
// their field paths.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/realtime/codec.h"
#include "api/realtime/wire_check.h"
#include "core/log.h"
#include "realtime/wire_bytes.h"
#include "support/log_capture.h"

namespace melvra::realtime {
namespace {

namespace pb = google::protobuf;
namespace backend = melvra::backend;
namespace common = melvra::common;
using test::hex;
using test::to_hex;

// A message built in code and the exact bytes it encodes to.
struct EncodeCase {
  std::string name;
  // A factory, not a built message: the table is filled from an initializer list, which copies its
  // elements, and a unique_ptr member could not be copied.
  std::function<std::unique_ptr<pb::Message>()> make;
  std::string bytes;
};

template <typename M>
EncodeCase writes(std::string name, std::string bytes, std::function<void(M&)> fill) {
  // The message type M ends here. The closure keeps a copy of `fill` and hands out a fresh message
  // through the base pointer, so cases of many types fit in one vector.
  return {std::move(name),
          [fill] {
            auto message = std::make_unique<M>();
            fill(*message);
            return std::unique_ptr<pb::Message>(std::move(message));
          },
          std::move(bytes)};
}

std::vector<EncodeCase> encode_cases() {
  // A key is the field number times eight plus the wire type. In "08 05 1a 00", 08 is field 1 as a
  // varint with value 5, and 1a is field 3, length-delimited, with length 0. Rows come in pairs
  // where presence matters: a plain field at its default leaves no bytes, while an optional field
  // or a oneof variant is written even when empty or zero.
  return {
      writes<ClientEvent>("client event without a variant", "", [](ClientEvent&) {}),
      writes<ServerEvent>("server event with sequence 0 and no variant", "", [](ServerEvent&) {}),
      writes<ServerEvent>("sequence and an empty pong", "08 05 1a 00",
                          [](ServerEvent& m) {
                            m.set_sequence(5);
                            m.mutable_pong();
                          }),
      writes<SetPresence>("unlisted presence", "08 09",
                          [](SetPresence& m) { m.set_presence(static_cast<Presence>(9)); }),
      writes<SetPresence>("negative enumeration takes ten bytes", "08 ff ff ff ff ff ff ff ff ff 01",
                          [](SetPresence& m) { m.set_presence(static_cast<Presence>(-1)); }),
      writes<RoomEvent>("room id and the changed variant", "0a 02 72 31 5a 00",
                        [](RoomEvent& m) {
                          m.set_room_id("r1");
                          m.mutable_changed();
                        }),
      writes<RoomEvent>("empty text variant is still written", "32 00", [](RoomEvent& m) { m.set_left(""); }),
      writes<RoomEvent>("closed variant with default reason", "52 00", [](RoomEvent& m) { m.mutable_closed(); }),
      writes<RoomClosed>("default reason alone writes nothing", "", [](RoomClosed&) {}),
      writes<TrackSuggestion>("optional empty text", "1a 00", [](TrackSuggestion& m) { m.set_user_name(""); }),
      writes<TrackSuggestion>("absent optional text", "", [](TrackSuggestion&) {}),
      writes<RoomSync>("negative int64 takes ten bytes", "18 ff ff ff ff ff ff ff ff ff 01",
                       [](RoomSync& m) { m.set_position_ms(-1); }),
      writes<Queue>("packed shuffle order", "22 03 02 00 01",
                    [](Queue& m) {
                      // A packed field has one key and one length for the whole run: 22 for field
                      // 4, 03 for three bytes, then the values in the order they were added, not
                      // sorted.
                      for (const std::uint32_t v : {2U, 0U, 1U}) m.add_shuffle_order(v);
                    }),
      writes<Queue>("empty queue", "", [](Queue&) {}),
      writes<Queue>("unlisted shuffle mode", "18 07", [](Queue& m) { m.set_shuffle(static_cast<ShuffleMode>(7)); }),
      writes<Queue>("packed values above one byte", "22 04 80 01 ff 01",
                    [](Queue& m) {
                      // The length counts bytes, not values. 128 becomes 80 01 and 255 becomes ff
                      // 01, so two values give the length 4.
                      m.add_shuffle_order(128);
                      m.add_shuffle_order(255);
                    }),
      writes<backend::NowPlaying>("optional zero int64", "38 00", [](backend::NowPlaying& m) { m.set_duration_ms(0); }),
      writes<RemoteCommand>("seek to 0 writes the action only", "10 06",
                            [](RemoteCommand& m) {
                              m.set_action(REMOTE_ACTION_SEEK);
                              // position_ms has no presence, so setting it to 0 equals not setting
                              // it and only the action is written. The optional volume in the next
                              // case does write its zero.
                              m.set_position_ms(0);
                            }),
      writes<RemoteCommand>("optional zero volume", "21 00 00 00 00 00 00 00 00",
                            [](RemoteCommand& m) { m.set_volume(0.0); }),
      writes<RemoteCommand>("volume little-endian", "21 00 00 00 00 00 00 e0 3f",
                            [](RemoteCommand& m) { m.set_volume(0.5); }),
      writes<backend::ChatMessage>("false booleans", "", [](backend::ChatMessage&) {}),
      writes<backend::ChatMessage>("edited", "30 01", [](backend::ChatMessage& m) { m.set_edited(true); }),
      writes<backend::ChatMessage>("attachments in order", "52 02 0a 00 52 02 12 00",
                                   [](backend::ChatMessage& m) {
                                     // Messages in a repeated field are not packed. Each
                                     // attachment is a record of its own, 52 02, holding an empty
                                     // track (0a 00) or an empty playlist (12 00).
                                     m.add_attachments()->mutable_track();
                                     m.add_attachments()->mutable_playlist();
                                   }),
      writes<backend::ChatMessage>("attachment without a variant", "52 00",
                                   [](backend::ChatMessage& m) { m.add_attachments(); }),
      writes<backend::ChatUser>("optional zero premium level", "28 00",
                                [](backend::ChatUser& m) { m.set_premium_level(0); }),
      writes<backend::Notification>("map pair", "32 0a 0a 04 63 6f 64 65 12 02 78 31",
                                    [](backend::Notification& m) {
                                      // The pair is an ordinary nested message with the key as
                                      // field 1 and the value as field 2. "code" takes 2 + 4 bytes
                                      // and "x1" takes 2 + 2, which gives the length 0a, ten.
                                      auto* pair = m.add_params();
                                      pair->set_key("code");
                                      pair->set_value("x1");
                                    }),
      writes<backend::Notification>("map pair with an empty value", "32 03 0a 01 6b",
                                    [](backend::Notification& m) { m.add_params()->set_key("k"); }),
      writes<backend::Notification>("map pair with empty key and value", "32 00",
                                    [](backend::Notification& m) { m.add_params(); }),
      writes<common::Error>("status 404", "18 94 03", [](common::Error& m) { m.set_status(404); }),
      writes<common::Error>("largest uint32 takes five bytes", "18 ff ff ff ff 0f",
                            [](common::Error& m) { m.set_status(4294967295U); }),
      writes<common::Error>("validation issues in order", "32 03 0a 01 61 32 03 0a 01 62 32 03 0a 01 63",
                            [](common::Error& m) {
                              for (const char* name : {"a", "b", "c"}) m.add_validation_issues()->set_field(name);
                            }),
      writes<common::Ban>("absent optional int64", "", [](common::Ban&) {}),
      writes<common::Ban>("optional zero int64", "18 00", [](common::Ban& m) { m.set_expires_at_ms(0); }),
      writes<common::Track>("id only", "0a 01 74", [](common::Track& m) { m.set_id("t"); }),
      writes<common::Track>("id and duration", "0a 01 74 28 d7 01",
                            [](common::Track& m) {
                              m.set_id("t");
                              // 215 needs two varint bytes: its low seven bits are 57, sent as d7
                              // with the continuation bit, and the remaining 1 follows as 01.
                              m.set_duration(215);
                            }),
      writes<common::Track>("repeated texts, the empty one too", "52 00 52 04 72 6f 63 6b",
                            [](common::Track& m) {
                              // An element of a repeated field counts even when empty. Dropping it
                              // as a default would shorten the list, so it goes out as 52 00.
                              m.add_genres("");
                              m.add_genres("rock");
                            }),
      writes<common::Track>("empty features message", "6a 00", [](common::Track& m) { m.mutable_features(); }),
      writes<common::Track>("unlisted platform", "40 09",
                            [](common::Track& m) { m.set_source(static_cast<common::Platform>(9)); }),
      writes<common::Track>("every field in number order",
                            "0a 01 61 12 01 62 1a 01 63 22 03 12 01 64 28 01 32 00 3a 00 40 02 48 00 "
                            "52 01 67 5a 01 68 62 00 6a 00 72 00 7a 00",
                            [](common::Track& m) {
                              // Set in reverse: the order written is the field numbers'.
                              m.set_album("");
                              m.mutable_stats();
                              m.mutable_features();
                              m.mutable_release();
                              m.add_tags("h");
                              m.add_genres("g");
                              // This field tracks presence, so an explicit false is written as 48
                              // 00. The empty texts set here are written for the same reason.
                              m.set_explicit_(false);
                              m.set_source(common::YOUTUBE);
                              m.set_url("");
                              m.set_cover_art("");
                              m.set_duration(1);
                              m.add_artists()->set_name("d");
                              m.set_artist("c");
                              m.set_title("b");
                              m.set_id("a");
                            }),
      writes<common::TrackFeatures>("optional zero float", "0d 00 00 00 00",
                                    [](common::TrackFeatures& m) { m.set_bpm(0.0F); }),
      writes<common::TrackFeatures>("no feature set", "", [](common::TrackFeatures&) {}),
      writes<common::Length>("singular zero and optional zero", "10 00",
                             [](common::Length& m) {
                               // Both are set to zero, but only seconds is optional. Tracks leaves
                               // no bytes and seconds is written as 10 00.
                               m.set_tracks(0);
                               m.set_seconds(0);
                             }),
  };
}

TEST(RealtimeCodec, MessagesEncodeToTheirBytesAndDecodeBack) {
  for (const auto& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    const auto message = c.make();
    const auto bytes = encode(*message);
    EXPECT_EQ(to_hex(bytes), c.bytes);
    // The length is computed apart from the writing, so the two must agree for each message.
    EXPECT_EQ(encoded_length(*message), bytes.size());

    // New() gives an empty message of the same concrete type, which is known here only through the
    // base class.
    const std::unique_ptr<pb::Message> decoded(message->New());
    // Decodes the bytes of the table, not those just encoded, so a mistake made alike in both
    // directions cannot cancel itself out.
    const auto status = decode_into(*decoded, hex(c.bytes));
    ASSERT_TRUE(status) << status.error();
    // Equals also compares presence: an optional field set to zero differs from one left unset,
    // which a comparison of plain values would not show.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*decoded, *message))
        << "decoded: " << decoded->ShortDebugString() << "\nbuilt: " << message->ShortDebugString();
  }
}

// Bytes from a peer and the bytes that go on after decoding and encoding.
struct PassCase {
  const char* name;
  // Refers to the default instance, which lives as long as the process. It only serves to create
  // new messages and is never changed.
  const pb::Message& type;
  const char* in;
  // Differs from `in` where decoding normalises: undeclared fields are dropped, repeated scalars
  // collapse to the last one, and overlong varints come back in their shortest form.
  const char* out;
};

TEST(RealtimeCodec, WhatPassesThroughAndWhatChanges) {
  // The merging rows show the difference between variants. "12 02 08 01 12 02 18 05" sends one
  // message variant twice, so the fields of both copies are joined under the new length 4. "0a 00
  // 12 00" sends two different variants, so the first is discarded whole. A text variant has
  // nothing to merge and takes the last text.
  const PassCase cases[] = {
      {"empty bytes", ClientEvent::default_instance(), "", ""},
      {"a later variant replaces the earlier one", ClientEvent::default_instance(), "0a 00 12 00", "12 00"},
      {"a repeated message variant merges", ClientEvent::default_instance(), "12 02 08 01 12 02 18 05",
       "12 04 08 01 18 05"},
      {"a text variant replaces another", RoomEvent::default_instance(), "2a 01 61 32 01 62", "32 01 62"},
      {"a repeated text variant takes the last text", RoomEvent::default_instance(), "32 01 61 32 01 62", "32 01 62"},
      {"attachment: the other variant replaces", backend::ChatAttachment::default_instance(), "0a 00 12 00", "12 00"},
      {"attachment: the same variant merges", backend::ChatAttachment::default_instance(),
       "0a 03 0a 01 61 0a 03 12 01 62", "0a 06 0a 01 61 12 01 62"},
      {"a singular scalar takes the last value", ServerEvent::default_instance(), "08 05 08 07", "08 07"},
      {"a singular default sent explicitly is dropped", ServerEvent::default_instance(), "08 00", ""},
      {"undeclared field, varint", ServerEvent::default_instance(), "08 05 60 01", "08 05"},
      {"undeclared field, 64-bit", ServerEvent::default_instance(), "08 05 61 01 02 03 04 05 06 07 08", "08 05"},
      {"undeclared field, length-delimited", ServerEvent::default_instance(), "08 05 62 02 aa bb", "08 05"},
      {"undeclared field, 32-bit", ServerEvent::default_instance(), "08 05 65 01 02 03 04", "08 05"},
      {"undeclared field, group", ServerEvent::default_instance(), "08 05 63 08 01 6b 6c 64", "08 05"},
      {"undeclared field inside a message", ServerEvent::default_instance(), "3a 05 0a 01 61 78 01", "3a 03 0a 01 61"},
      {"unused number of ChatPlaylist", backend::ChatPlaylist::default_instance(), "0a 01 70 38 05", "0a 01 70"},
      {"unused number of Artist", common::Artist::default_instance(), "0a 01 61 28 01", "0a 01 61"},
      {"single entries are written packed", Queue::default_instance(), "20 02 20 00 20 01", "22 03 02 00 01"},
      {"packed and single entries mix", Queue::default_instance(), "22 01 02 20 00 22 01 01", "22 03 02 00 01"},
      {"empty packed run", Queue::default_instance(), "22 00", ""},
      {"packed values keep their low 32 bits", Queue::default_instance(), "22 06 81 80 80 80 70 05", "22 02 01 05"},
      {"uint32 keeps the low 32 bits", common::Error::default_instance(), "18 ff ff ff ff ff ff ff ff ff 01",
       "18 ff ff ff ff 0f"},
      {"enumeration keeps the low 32 bits", SetPresence::default_instance(), "08 89 80 80 80 10", "08 09"},
      {"bool from any non-zero varint", backend::ChatMessage::default_instance(), "30 80 80 80 80 10", "30 01"},
      {"tenth varint byte of 1", ServerEvent::default_instance(), "08 ff ff ff ff ff ff ff ff ff 01",
       "08 ff ff ff ff ff ff ff ff ff 01"},
      {"NaN float bit for bit", common::TrackFeatures::default_instance(), "0d 01 00 c0 7f", "0d 01 00 c0 7f"},
      {"negative zero float bit for bit", common::TrackFeatures::default_instance(), "15 00 00 00 80",
       "15 00 00 00 80"},
      {"a later map value of a key wins", backend::Notification::default_instance(),
       "32 06 0a 01 6b 12 01 31 32 06 0a 01 6b 12 01 32", "32 06 0a 01 6b 12 01 32"},
      {"map pair fields repeat: the last wins", common::Error::default_instance(), "52 06 0a 01 6b 0a 01 6a",
       "52 03 0a 01 6a"},
      {"variant not in the schema leaves the sequence", ServerEvent::default_instance(), "08 03 62 02 08 01",
       "08 03"},
      {"six-byte key", ServerEvent::default_instance(), "88 80 80 80 80 00 05", "08 05"},
      {"long lengths, with an undeclared field inside", ServerEvent::default_instance(),
       "12 8e 80 80 80 80 80 00 0a 85 80 80 80 80 00 68 65 6c 6c 6f 18 01", "12 07 0a 05 68 65 6c 6c 6f"},
      {"long key of a packed run", Queue::default_instance(), "a2 80 80 80 80 00 02 01 02", "22 02 01 02"},
  };
  // Narrowing happens after the whole varint is read. 81 80 80 80 70 is 7 * 2^32 + 1, and its low
  // 32 bits leave 1. A bool must be tested before narrowing: 80 80 80 80 10 is 2^32, whose low 32
  // bits are zero, yet it has to read as true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<pb::Message> message(c.type.New());
    const auto status = decode_into(*message, hex(c.in));
    ASSERT_TRUE(status) << status.error();
    // Comparing encoded bytes rather than messages also catches what a field comparison can miss,
    // such as the payload bits of a NaN or an undeclared field that was kept.
    EXPECT_EQ(to_hex(encode(*message)), c.out);
  }
}

TEST(RealtimeCodec, PresenceSurvivesTheRoundTrip) {
  const auto room = decode<RoomEvent>(hex("32 00")).value();
  // The empty text alone must select the variant. If an empty value were taken for absent, the
  // case would be EVENT_NOT_SET although left() still returned "".
  EXPECT_EQ(room.event_case(), RoomEvent::kLeft);
  EXPECT_EQ(room.left(), "");

  const auto seek = decode<RemoteCommand>(hex("10 06")).value();
  // A field without presence just reads as its default when it was not sent. The optional volume
  // can tell the two apart and reports that it is absent.
  EXPECT_EQ(seek.position_ms(), 0);
  EXPECT_FALSE(seek.has_volume());

  const auto track = decode<common::Track>(hex("52 00 52 04 72 6f 63 6b")).value();
  ASSERT_EQ(track.genres_size(), 2);
  EXPECT_EQ(track.genres(0), "");
  EXPECT_EQ(track.genres(1), "rock");

  // The floats are little-endian: 01 00 c0 7f is 7fc00001, a NaN with an extra payload bit, and 00
  // 00 00 80 is negative zero. A NaN is not equal to itself and -0.0 compares equal to 0.0, so the
  // checks use isnan and signbit.
  const auto features = decode<common::TrackFeatures>(hex("0d 01 00 c0 7f 15 00 00 00 80")).value();
  EXPECT_TRUE(std::isnan(features.bpm()));
  EXPECT_TRUE(features.has_energy());
  EXPECT_TRUE(std::signbit(features.energy()));

  const auto pair = decode<backend::Notification>(hex("32 03 0a 01 6b")).value();
  ASSERT_EQ(pair.params_size(), 1);
  EXPECT_EQ(pair.params(0).key(), "k");
  EXPECT_EQ(pair.params(0).value(), "");

  // The ten bytes hold 2^64 - 1. Keeping the low 32 bits gives 4294967295, not an error and not a
  // clamped value.
  const auto status = decode<common::Error>(hex("18 ff ff ff ff ff ff ff ff ff 01")).value();
  EXPECT_EQ(status.status(), 4294967295U);
}

std::map<std::string, std::string> params_of(const backend::Notification& notification) {
  std::map<std::string, std::string> out;
  for (const auto& pair : notification.params()) {
    // emplace refuses a key already present, so a pair left twice by the decoder fails the test
    // instead of vanishing in the map. It has to be EXPECT, since ASSERT only works in functions
    // returning void.
    EXPECT_TRUE(out.emplace(pair.key(), pair.value()).second) << "key twice: " << pair.key();
  }
  return out;
}

TEST(RealtimeCodec, MapKeysKeepTheirLastValueAtAnyDepth) {
  // Three pairs of "k" around one of "j", inside a ServerEvent.
  backend::Notification sent;
  for (const auto& [key, value] : {std::pair{"k", "1"}, {"j", "x"}, {"k", "2"}, {"k", "3"}}) {
    // The field is a plain repeated one and add_params() does not look for an existing key, so
    // `sent` really holds four pairs, three of them with "k".
    auto* pair = sent.add_params();
    pair->set_key(key);
    pair->set_value(value);
  }
  ServerEvent event;
  *event.mutable_notification() = sent;
  // The pairs sit one level down, so this fails if only the outermost message has its duplicate
  // keys resolved. The expected "k" is 3, the value sent last.
  const auto decoded = decode_server_event(encode(event)).value();
  const std::map<std::string, std::string> expected{{"j", "x"}, {"k", "3"}};
  EXPECT_EQ(params_of(decoded.notification()), expected);

  // Merging further bytes: a key already held takes the later value.
  backend::Notification held;
  ASSERT_TRUE(merge_into(held, hex("32 06 0a 01 6b 12 01 31 32 06 0a 01 6a 12 01 78")));
  // The first merge left k=1 and j=x. This one carries only k=2, so it must replace the held "k"
  // without adding a second pair, and leave "j" alone.
  ASSERT_TRUE(merge_into(held, hex("32 06 0a 01 6b 12 01 32")));
  EXPECT_EQ(params_of(held), (std::map<std::string, std::string>{{"j", "x"}, {"k", "2"}}));
}

// Bytes that do not decode, and the text the page receives.
struct ErrorCase {
  const char* name;
  const pb::Message& type;
  const char* in;
  // May leave out the common prefix, which the loop below adds.
  const char* error;
};

TEST(RealtimeCodec, DecodeErrorsNameTheFieldsThatLedThere) {
  // Paths read from the innermost field outwards, and a variant is named after its oneof:
  // "Ping.last_sequence: ClientEvent.event". A broken key belongs to no field yet, so it names
  // only the enclosing ones. Two length errors differ: "0a 05 0a" promises five bytes where one is
  // left and underflows the buffer, while in "0a 01 08 05" the value 05 exists but lies outside
  // the one-byte message, so its delimited length is exceeded.
  const ErrorCase cases[] = {
      {"field number 0", ClientEvent::default_instance(), "00", "invalid tag value: 0"},
      {"field number 0 with another wire type", ServerEvent::default_instance(), "02", "invalid tag value: 0"},
      {"key above 32 bits", ServerEvent::default_instance(), "80 80 80 80 10", "invalid key value: 4294967296"},
      {"wire type 6", ServerEvent::default_instance(), "0e", "invalid wire type value: 6"},
      {"wire type 7 before field number 0", ServerEvent::default_instance(), "07", "invalid wire type value: 7"},
      {"key cut off", ServerEvent::default_instance(), "08 05 80", "invalid varint"},
      {"value cut off", ServerEvent::default_instance(), "08 80", "ServerEvent.sequence: invalid varint"},
      {"tenth varint byte above 1", ServerEvent::default_instance(), "08 ff ff ff ff ff ff ff ff ff 02",
       "ServerEvent.sequence: invalid varint"},
      {"eleven-byte varint", ServerEvent::default_instance(), "08 ff ff ff ff ff ff ff ff ff 81 00",
       "ServerEvent.sequence: invalid varint"},
      {"nested length past the end", ClientEvent::default_instance(), "0a 05 0a",
       "ClientEvent.event: buffer underflow"},
      {"declared field with another wire type", ClientEvent::default_instance(), "0a 02 0a 00",
       "Ping.last_sequence: ClientEvent.event: invalid wire type: LengthDelimited (expected Varint)"},
      {"end-group key on a declared field", ServerEvent::default_instance(), "0c",
       "ServerEvent.sequence: invalid wire type: EndGroup (expected Varint)"},
      {"message field as a varint", ServerEvent::default_instance(), "10 01",
       "ServerEvent.event: invalid wire type: Varint (expected LengthDelimited)"},
      {"double as 32 bits", RemoteCommand::default_instance(), "25 00 00 00 00",
       "RemoteCommand.volume: invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
      {"float as a group", common::TrackFeatures::default_instance(), "0b 0c",
       "TrackFeatures.bpm: invalid wire type: StartGroup (expected ThirtyTwoBit)"},
      {"lone end-group key", ServerEvent::default_instance(), "64", "unexpected end group tag"},
      {"end group of another field", ServerEvent::default_instance(), "63 6c", "unexpected end group tag"},
      {"group never closed", ServerEvent::default_instance(), "63 08 01", "invalid varint"},
      {"text past the end", ServerEvent::default_instance(), "12 03 0a 05 61",
       "Ready.session_id: ServerEvent.event: buffer underflow"},
      {"double past the end", ClientEvent::default_instance(), "3a 03 21 00 00",
       "RemoteCommand.volume: ClientEvent.event: buffer underflow"},
      {"undeclared 64-bit past the end", ServerEvent::default_instance(), "61 00 00", "buffer underflow"},
      {"undeclared field inside a message, past the end", ServerEvent::default_instance(), "3a 02 62 05",
       "ServerEvent.event: buffer underflow"},
      {"key error inside a message", ClientEvent::default_instance(), "0a 01 00",
       "ClientEvent.event: invalid tag value: 0"},
      {"value runs over its message's end", ClientEvent::default_instance(), "0a 01 08 05",
       "ClientEvent.event: delimited length exceeded"},
      {"text runs over its message's end", ClientEvent::default_instance(), "22 02 0a 03 61 62 63",
       "ClientEvent.event: delimited length exceeded"},
      {"invalid UTF-8 three levels down", ClientEvent::default_instance(), "2a 05 22 03 0a 01 ff",
       "failed to decode Protobuf message: Track.id: RoomSync.track: ClientEvent.event: "
       "invalid string value: data is not UTF-8 encoded"},
      {"oneof of an attachment", ServerEvent::default_instance(), "42 07 52 05 0a 03 0a 01 ff",
       "Track.id: ChatAttachment.item: ChatMessage.attachments: ServerEvent.event: "
       "invalid string value: data is not UTF-8 encoded"},
      {"text variant", ServerEvent::default_instance(), "3a 02 28 01",
       "RoomEvent.event: ServerEvent.event: invalid wire type: Varint (expected LengthDelimited)"},
      {"packed run not ending at its length", Queue::default_instance(), "22 02 01 80 01",
       "Queue.shuffle_order: delimited length exceeded"},
      {"packed run past the end", Queue::default_instance(), "22 05 01", "Queue.shuffle_order: buffer underflow"},
      {"packed field as 32 bits", Queue::default_instance(), "25 00 00 00 00",
       "Queue.shuffle_order: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"map pair as a varint", backend::Notification::default_instance(), "30 01",
       "Notification.params: invalid wire type: Varint (expected LengthDelimited)"},
      {"map key of another wire type: no level for the pair", backend::Notification::default_instance(),
       "32 02 08 01", "Notification.params: invalid wire type: Varint (expected LengthDelimited)"},
      {"map value not UTF-8", common::Error::default_instance(), "52 03 12 01 c0",
       "Error.params: invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<pb::Message> message(c.type.New());
    const auto status = decode_into(*message, hex(c.in));
    ASSERT_FALSE(status) << "decoded: " << message->ShortDebugString();
    // Rows may also spell out the whole text. Such a row is compared as it stands, so the prefix
    // is not put in front twice.
    const std::string expected = std::string(c.error).starts_with(kDecodeErrorPrefix)
                                     ? std::string(c.error)
                                     : std::string(kDecodeErrorPrefix) + c.error;
    // Compares the full text, so a missing, extra or reordered level in the path fails as much as
    // a different reason.
    EXPECT_EQ(status.error(), expected);
  }
}

TEST(RealtimeCodec, TextMustBeStrictUtf8) {
  struct Text {
    const char* bytes;
    bool valid;
  };
  // The valid rows sit on the edges of the encoding: c2 80 is U+0080, e0 a0 80 is U+0800, ed 9f bf
  // is U+D7FF, just below the surrogates, ee 80 80 is U+E000, just above them, and f4 8f bf bf is
  // U+10FFFF. The invalid rows lie one step beyond such an edge or break a sequence: in e2 28 a1
  // the second byte is no continuation byte.
  const Text texts[] = {
      {"", true},
      {"61 7f", true},
      {"c2 80", true},
      {"df bf", true},
      {"e0 a0 80", true},
      {"ed 9f bf", true},
      {"ee 80 80", true},
      {"f0 90 80 80", true},
      {"f4 8f bf bf", true},
      {"80", false},           // a lone continuation byte
      {"c0 80", false},        // overlong NUL
      {"c1 bf", false},        // overlong
      {"e0 9f bf", false},     // overlong
      {"ed a0 80", false},     // a surrogate
      {"ed bf bf", false},     // a surrogate
      {"f0 8f bf bf", false},  // overlong
      {"f4 90 80 80", false},  // above U+10FFFF
      {"f5 80 80 80", false},
      {"ff", false},
      {"c2", false},     // cut off
      {"e2 82", false},  // cut off
      {"e2 28 a1", false},
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.bytes);
    const auto value = hex(text.bytes);
    // Wraps the text as field 1 of a Ready. One length byte is enough because the samples are at
    // most four bytes long; from 128 on the length would need a longer varint.
    std::vector<std::uint8_t> bytes{0x0a, static_cast<std::uint8_t>(value.size())};
    bytes.insert(bytes.end(), value.begin(), value.end());
    const auto ready = decode<Ready>(bytes);
    EXPECT_EQ(ready.has_value(), text.valid);
    if (!text.valid) {
      EXPECT_EQ(ready.error(), std::string(kDecodeErrorPrefix) +
                                   "Ready.session_id: invalid string value: data is not UTF-8 encoded");
    }
    // libprotobuf draws the line at the same place.
    Ready parsed;
    EXPECT_EQ(parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())), text.valid);
  }
}

// Field 8 of a ClientEvent is not declared: `count` nested groups under it,
// the innermost empty.
std::vector<std::uint8_t> nested_groups(std::size_t count, std::uint8_t field_key_start, std::uint8_t field_key_end) {
  // Parentheses matter here: they ask for `count` copies of the key, where braces would make a
  // list of two bytes. All groups open first and then close, so each lies inside the one before
  // it.
  std::vector<std::uint8_t> out(count, field_key_start);
  out.insert(out.end(), count, field_key_end);
  return out;
}

TEST(RealtimeCodec, DepthBudgetIsAHundredLevels) {
  // 43 and 44 are the start and end keys of field 8. A hundred levels are skipped without trace,
  // which leaves the event without a variant; one more is refused.
  EXPECT_EQ(decode_client_event(nested_groups(100, 0x43, 0x44)).value().event_case(), ClientEvent::EVENT_NOT_SET);
  // No field path appears, because the groups belong to no declared field.
  EXPECT_EQ(decode_client_event(nested_groups(101, 0x43, 0x44)).error(),
            std::string(kDecodeErrorPrefix) + "recursion limit reached");

  // Inside a room event one level is used already.
  const auto in_room = [](std::size_t count) {
    const auto groups = nested_groups(count, 0x63, 0x64);
    // The key of field 7 of a ServerEvent, the room event. The groups inside use field 12, with
    // the keys 63 and 64.
    std::vector<std::uint8_t> bytes{0x3a};
    // Writes the length as a varint, low seven bits first, and leaves through the break. 99 groups
    // are 198 bytes: 198 is not below 80 hex, so c6 is written, then the remaining 1 as 01.
    for (std::size_t n = groups.size(); ; n >>= 7) {
      if (n < 0x80) {
        bytes.push_back(static_cast<std::uint8_t>(n));
        break;
      }
      bytes.push_back(static_cast<std::uint8_t>((n & 0x7f) | 0x80));
    }
    bytes.insert(bytes.end(), groups.begin(), groups.end());
    return bytes;
  };
  // The room event and 99 groups make exactly a hundred levels. The error below carries a path,
  // unlike the one above, since there the groups sit inside a declared field.
  const auto ok = decode_server_event(in_room(99));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->event_case(), ServerEvent::kRoom);
  EXPECT_EQ(decode_server_event(in_room(100)).error(),
            std::string(kDecodeErrorPrefix) + "ServerEvent.event: recursion limit reached");

  // Skipping even a plain field needs budget left: 100 groups with a varint
  // in the innermost one are one level too deep.
  auto deep = nested_groups(100, 0x43, 0x44);
  // Position 100 lies between the last start key and the first end key, so the varint field lands
  // in the innermost group. The same hundred groups without it were accepted above.
  deep.insert(deep.begin() + 100, {0x08, 0x01});
  EXPECT_EQ(decode_client_event(deep).error(), std::string(kDecodeErrorPrefix) + "recursion limit reached");
}

TEST(RealtimeCodec, AFailedDecodeLeavesNoMessage) {
  ServerEvent event;
  event.set_sequence(9);
  // 08 05 decodes and sets the sequence, then 12 05 promises five bytes that do not follow. The
  // failure therefore comes after the message has already been changed.
  EXPECT_FALSE(decode_into(event, hex("08 05 12 05")));
  // A length of zero means neither the 9 set before nor the 5 just read is left.
  EXPECT_EQ(encoded_length(event), 0U) << "cleared, nothing of the first field kept";

  backend::Notification held;
  held.set_id("n");
  // The id "m" is complete, but 32 01 lacks its one byte. Unlike decode_into, which clears its
  // target on failure, merge_into must keep what was held, so the new id may not show either.
  EXPECT_FALSE(merge_into(held, hex("0a 01 6d 32 01")));
  EXPECT_EQ(held.id(), "n") << "a refused merge changes nothing";
}

// Standard error as a file, for the length of one test.
class CapturedStderr {
 public:
  CapturedStderr() {
    // Text still buffered belongs to the real standard error and must leave before the descriptor
    // is switched.
    std::fflush(stderr);
    file_ = std::tmpfile();
    // Keeps a second descriptor for the original target, since dup2 is about to replace the first.
    // Working on descriptors also catches output that does not go through the stdio stream.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    // Puts standard error back even when text() was never called, for example when a test returns
    // early.
    restore();
    std::fclose(file_);
  }
  std::string text() {
    // Ends the capture before reading: restoring flushes pending output into the file. Anything
    // written to standard error afterwards is not captured.
    restore();
    std::string out;
    // The redirected descriptor shares its offset with this file, so after the writes it stands at
    // the end and reading would find nothing.
    std::rewind(file_);
    char buffer[512];
    // Appends by count, since fread adds no terminator; the last, partly filled block is taken
    // with its own size.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    // text() and the destructor both come here, so the second call must do nothing.
    if (saved_ < 0) return;
    // Has to precede the switch back, or buffered text would go to the real standard error instead
    // of the file.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  // The original standard error while capturing, and -1 once it has been put back.
  int saved_ = -1;
};

TEST(RealtimeCodec, LibprotobufLogsGoToOurLogNotToStandardError) {
  melvra::test::LogCapture log("melvra_lib::api::realtime=debug");
  install_protobuf_log_handler();
  std::string written;
  {
    CapturedStderr captured;
    // Parsed by libprotobuf directly, bypassing the check: it complains
    // about the text that is not UTF-8.
    Ready ready;
    // A Ready whose session_id is the single byte ff, which cannot occur in UTF-8.
    const auto bytes = hex("0a 01 ff");
    EXPECT_FALSE(ready.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    written = captured.text();
  }
  std::vector<std::string> lines;
  for (auto& line : log.lines()) lines.push_back(std::move(line.text));
  EXPECT_EQ(written, "");
  // Stops the test here, because calling front() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("UTF-8"), std::string::npos) << lines.front();
  EXPECT_TRUE(lines.front().starts_with(log::tag::grpc)) << lines.front();
}

}  // namespace
}  // namespace melvra::realtime
