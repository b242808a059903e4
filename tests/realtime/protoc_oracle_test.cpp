// protoc as an outside judge of the codec: it encodes messages written as
// text from our .proto files, the codec must decode those bytes to the same
// message and write them again byte for byte, and protoc must read the
// codec's bytes back as the same text.
#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "api/realtime/codec.h"
#include "api/realtime/wire_check.h"
#include "realtime/wire_bytes.h"
#include "support/temp_home.h"

// POSIX leaves the declaration of environ to the program. run passes it to posix_spawn so that
// protoc starts with this process's environment.
extern char** environ;

namespace melvra::realtime {
namespace {

namespace pb = google::protobuf;
using test::as_bytes;
using test::to_hex;

// status stays -1 when protoc could not be started or was ended by a signal, so 0 means that it
// ran and exited with success.
struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs protoc on the project's .proto files with `input` on its standard input.
class Protoc {
 public:
  // Input and output go through files rather than pipes, so protoc cannot block on a full pipe
  // while this process sits in waitpid. The three file names are the same for each call, so calls
  // on one object must not overlap; a later run replaces what an earlier one wrote.
  Run run(const std::string& mode, const std::string& input) {
    const auto in = home_.path() / "in";
    const auto out = home_.path() / "out";
    const auto err = home_.path() / "err";
    melvra::test::write_file(in, input);
    std::vector<std::string> args{MELVRA_PROTOC, mode, std::string("--proto_path=") + MELVRA_PROTO_DIR};
    // Raw decoding works without a schema, and protoc refuses .proto files given along with it.
    if (mode != "--decode_raw") {
      for (const char* file : {"common.proto", "backend.proto", "realtime.proto"}) args.emplace_back(file);
    }
    // These pointers lead into the strings of args, so args must not grow or change from here
    // until the spawn. The null at the end is how the child finds the end of its arguments.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the files as its descriptors 0, 1 and 2; this process's own streams stay as
    // they are. O_TRUNC matters because out and err may still hold a longer text from the previous
    // run.
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Run run;
    // posix_spawn returns an error number instead of setting errno, so 0 is success. It does not
    // search PATH: MELVRA_PROTOC has to be a path to the program.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // The exit code has a meaning only after a normal exit; a child ended by a signal is
      // reported as -1.
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read after waitpid, when protoc has finished writing.
    run.out = melvra::test::read_file(out);
    run.err = melvra::test::read_file(err);
    return run;
  }

  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
  // failure the caller goes on with whatever protoc wrote.
  std::string encode(const std::string& type, const std::string& text) {
    auto result = run("--encode=" + type, text);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  std::string decode(const std::string& type, std::span<const std::uint8_t> bytes) {
    auto result = run("--decode=" + type, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

 private:
  melvra::test::TempHome home_;
};

// type is the default instance of a generated message. It serves as a prototype: its descriptor
// gives the name for protoc, and New() makes the empty messages to fill.
struct OracleCase {
  const char* name;
  const pb::Message& type;
  const char* text;
};

// Fields set to their default, such as edited_at_ms: 0 or album: "", check that the codec and
// protoc agree on when such a field is written. The plays and tracks of the artist are the largest
// 64-bit and 32-bit unsigned values, and the empty attachments and artists must keep their places
// in their lists.
const char* const kChat = R"(
sequence: 42
chat {
  id: "m1"
  chat_id: "c1"
  user {
    id: "u1"
    nickname: "Ника"
    premium_level: 0
    title { id: "t" name: "Title" expires_at_ms: -5 }
    style { color: "" }
    verification: "blue"
  }
  content: "привет 🎵"
  edited: true
  created_at_ms: 1700000000000
  edited_at_ms: 0
  reply_to { message_id: "m0" preview: "hi" }
  attachments {
    track {
      id: "t1"
      title: "Song"
      artists {
        id: "a1"
        name: "A"
        source: SPOTIFY
        stats { followers: 0 plays: 18446744073709551615 tracks: 4294967295 }
        verified: false
      }
      artists { }
      duration: 215
      source: SOUNDCLOUD
      explicit: true
      genres: ""
      genres: "rock"
      tags: "t"
      release { date: "2024-01-02" added_at: 0 limited: true }
      features { bpm: 120.5 energy: -0 valence: 1e-45 }
      stats { plays: 1 likes: 0 }
      album: ""
    }
  }
  attachments { }
  attachments { playlist { id: "p1" kind: PLAYLIST_KIND_MEDIA source: 12 title: "" length { tracks: 0 seconds: 0 } } }
}
)";

// shuffle_order mixes varint lengths inside one packed field: 2, 0 and 1 take one byte each and
// 4294967295 takes five, so the payload is 8 bytes long. The empty third track must still count as
// an element.
const char* const kRemote = R"(
remote {
  target_session_id: "s2"
  action: REMOTE_ACTION_PLAY_TRACK
  position_ms: -1
  volume: 0
  track { id: "t" }
  queue {
    tracks { id: "a" }
    tracks { id: "b" }
    tracks { }
    index: 1
    shuffle: 7
    shuffle_order: [2, 0, 1, 4294967295]
    shuffle_index: 2
    repeat: REPEAT_MODE_QUEUE
  }
  command_id: "c"
  sent_at_ms: 1
}
)";

// Each case goes from text to protoc's bytes, to a decoded message, to the codec's bytes and back
// to text through protoc. Comparing with the message that libprotobuf parses from the same text
// tells a decoding mistake from an encoding one. A failed ASSERT ends the whole test, a failed
// EXPECT lets the remaining cases run.
TEST(RealtimeProtocOracle, ProtocAndTheCodecAgreeOnEveryByte) {
  const OracleCase cases[] = {
      {"chat message", ServerEvent::default_instance(), kChat},
      {"remote command", ClientEvent::default_instance(), kRemote},
      {"room event with an empty text variant", ServerEvent::default_instance(),
       "room { room_id: \"r\" at_ms: -7 joined: \"\" }"},
      {"room sync", ClientEvent::default_instance(),
       "room_sync { room_id: \"r\" state: PLAYBACK_STATE_PAUSED position_ms: 9 track { id: \"x\" } }"},
      {"error record", ServerEvent::default_instance(),
       "sequence: 1 error { code: \"E\" status: 404 timestamp: 0 validation_issues { field: \"a\" } "
       "validation_issues { field: \"b\" code: \"c\" } retry_after_seconds: 0 params { key: \"k\" value: \"v\" } "
       "params { key: \"e\" } ban { type: \"t\" expires_at_ms: 0 } }"},
      {"device playback", ServerEvent::default_instance(),
       "playback { now { state: PLAYBACK_STATE_PLAYING track_id: \"t\" source: YANDEX duration_ms: 0 "
       "context_kind: 99 updated_at_ms: 5 } output_session_id: \"\" room_id: \"r\" }"},
      {"friend and presence", ServerEvent::default_instance(),
       "friend { user_id: \"f\" presence: PRESENCE_IDLE now { } at_ms: 3 }"},
      {"presence of an unlisted value", ClientEvent::default_instance(), "presence { presence: -3 }"},
      {"notification", ServerEvent::default_instance(),
       "notification { id: \"n\" type: NOTIFICATION_KIND_GIFT params { key: \"a\" value: \"1\" } read: true "
       "read_at_ms: 0 }"},
      {"library", ServerEvent::default_instance(), "library { kind: LIBRARY_KIND_PLAYLIST id: \"\" at_ms: 1 }"},
  };
  Protoc protoc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string type = c.type.GetDescriptor()->full_name();
    const std::string bytes = protoc.encode(type, c.text);

    const std::unique_ptr<pb::Message> decoded(c.type.New());
    const auto status = decode_into(*decoded, as_bytes(bytes));
    ASSERT_TRUE(status) << status.error();
    const std::unique_ptr<pb::Message> from_text(c.type.New());
    ASSERT_TRUE(pb::TextFormat::ParseFromString(c.text, from_text.get()));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*decoded, *from_text)) << decoded->ShortDebugString();

    // Equal messages can still differ on the wire, in field order or in the length of a varint, so
    // the bytes are compared too. Hex keeps a mismatch readable.
    const auto encoded = encode(*decoded);
    EXPECT_EQ(to_hex(encoded), to_hex(as_bytes(bytes)));
    std::string printed;
    pb::TextFormat::PrintToString(*decoded, &printed);
    EXPECT_EQ(protoc.decode(type, encoded), printed);
  }
}

TEST(RealtimeProtocOracle, WhatTheCodecDropsProtocNoLongerSees) {
  Protoc protoc;
  // A key twice, a peer's undeclared field and an explicit default: protoc
  // keeps them all on the wire, the codec does not.
  const std::string bytes = protoc.encode(
      "melvra.realtime.ServerEvent",
      "notification { params { key: \"k\" value: \"1\" } params { key: \"k\" value: \"2\" } }");
  // The length 4 is needed because the last byte is zero: taken as a C string, the literal would
  // end after three bytes. Appending works since protobuf fields may come in any order.
  std::string with_extra = bytes + std::string("\x60\x01\x08\x00", 4);
  const auto event = decode_server_event(as_bytes(with_extra));
  ASSERT_TRUE(event) << event.error();
  // Of two entries with the same key the later one wins, so "2" is left, and neither of the
  // appended fields is printed.
  EXPECT_EQ(protoc.decode("melvra.realtime.ServerEvent", encode(*event)),
            "notification {\n  params {\n    key: \"k\"\n    value: \"2\"\n  }\n}\n");

  // The packed form, as protoc's raw reader shows it.
  Queue queue;
  for (const std::uint32_t v : {2U, 0U, 1U}) queue.add_shuffle_order(v);
  // The bytes get a name first because both iterators must come from the same object; two calls to
  // encode would give iterators of two different ones.
  const auto raw = protoc.run("--decode_raw", [&] {
    const auto encoded = encode(queue);
    return std::string(encoded.begin(), encoded.end());
  }());
  EXPECT_EQ(raw.status, 0) << raw.err;
  // One line for field 4 with three bytes, shown as octal escapes, proves the packed form.
  // Unpacked, the same values would be printed as three lines: 4: 2, 4: 0 and 4: 1.
  EXPECT_EQ(raw.out, "4: \"\\002\\000\\001\"\n");
}

}  // namespace
}  // namespace melvra::realtime
