/*
 * Walks protobuf wire bytes against plans derived from descriptors, without building a message
 * object. A check fetches the plan of the top type, building and caching it with its nested types
 * on first use; a reader then moves one position forward through the buffer and recurses into
 * nested messages. Errors come back as values and gather the levels of declared fields on their
 * way out, while the reader's facts reach the caller only when the whole buffer is accepted. The
 * rewriting pass walks the same plan again and takes results untested, so it needs bytes that the
 * check accepted for the same type. Plans are shared between threads behind a lock; a reader
 * belongs to one call.
 */
#include "api/realtime/wire_check.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/try.h"

namespace melvra::realtime {

namespace pb = google::protobuf;

std::string DecodeError::text() const {
  std::string out(kDecodeErrorPrefix);
  // Levels were appended while the error travelled outward, so walking them in order prints the
  // innermost first.
  for (const auto level : levels) {
    out += level;
    out += ": ";
  }
  out += description;
  return out;
}

namespace {

// The descriptions of decode errors; each text is what the page
// receives.
constexpr std::string_view kInvalidVarint = "invalid varint";
constexpr std::string_view kBufferUnderflow = "buffer underflow";
constexpr std::string_view kDelimitedLengthExceeded = "delimited length exceeded";
constexpr std::string_view kRecursionLimitReached = "recursion limit reached";
constexpr std::string_view kUnexpectedEndGroupTag = "unexpected end group tag";
constexpr std::string_view kInvalidUtf8 = "invalid string value: data is not UTF-8 encoded";
constexpr std::string_view kInvalidTagZero = "invalid tag value: 0";

// Unscoped, so that the members compare directly with the low three bits of a key.
enum Wire : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// Indexes the table without a bounds test: `wire` must be 0 to 5, which `Reader::key` has ensured
// for keys and `build` for plans.
std::string_view wire_name(std::uint8_t wire) {
  static constexpr std::string_view kNames[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                                "StartGroup", "EndGroup",   "ThirtyTwoBit"};
  return kNames[wire];
}

// How a field's content is read, which the wire type alone does not tell: text, bytes and messages
// all arrive length-delimited.
enum class Value : std::uint8_t { varint, fixed64, fixed32, text, bytes, message };

struct MessagePlan;

struct FieldPlan {
  std::uint32_t number = 0;
  Value value = Value::varint;
  std::uint8_t wire = kVarint;
  bool packable = false;          // repeated numeric: the packed form is accepted too
  bool utf8 = false;              // text that must be valid UTF-8
  bool pairs = false;             // a map, in either declaration
  // Set only for `Value::message`. It may point at the plan that holds this very field, when a
  // type contains itself.
  const MessagePlan* message = nullptr;
  std::string level;              // "Message.field"; empty inside a map pair
};

struct MessagePlan {
  std::vector<FieldPlan> fields;  // by number

  // Binary search, so `fields` must stay sorted by number. Null means the number is undeclared and
  // the caller skips the field.
  const FieldPlan* find(std::uint32_t number) const {
    const auto it = std::lower_bound(fields.begin(), fields.end(), number,
                                     [](const FieldPlan& field, std::uint32_t n) { return field.number < n; });
    return it != fields.end() && it->number == number ? &*it : nullptr;
  }
};

bool is_entry_of(const pb::Descriptor& type, const pb::FieldDescriptor& field) {
  if (type.options().map_entry()) return true;
  return field.is_repeated() && is_pair_list_entry(type);
}

// Plans are built once per message type and never freed, so that the
// levels they hold can be handed out as views.
class PlanCache {
 public:
  // Known types need only the shared lock. The reference outlives the lock because plans sit
  // behind pointers that a growing map does not move, and a plan is not changed once `build` has
  // returned and the exclusive lock is released.
  const MessagePlan& get(const pb::Descriptor& type) {
    {
      std::shared_lock lock(mutex_);
      if (const auto it = plans_.find(&type); it != plans_.end()) return *it->second;
    }
    std::unique_lock lock(mutex_);
    return build(type);
  }

 private:
  const MessagePlan& build(const pb::Descriptor& type) {
    // Looked up again because another thread may have built the plan between the two locks; this
    // also ends the recursion for types that contain themselves.
    if (const auto it = plans_.find(&type); it != plans_.end()) return *it->second;
    // Registered before its fields, so that a message type that contains
    // itself finds its own plan.
    auto& plan = *plans_.emplace(&type, std::make_unique<MessagePlan>()).first->second;
    const bool entry = type.options().map_entry() || is_pair_list_entry(type);
    std::vector<FieldPlan> fields;
    for (int i = 0; i < type.field_count(); ++i) {
      const pb::FieldDescriptor& field = *type.field(i);
      FieldPlan out;
      out.number = static_cast<std::uint32_t>(field.number());
      switch (field.type()) {
        case pb::FieldDescriptor::TYPE_DOUBLE:
        case pb::FieldDescriptor::TYPE_FIXED64:
        case pb::FieldDescriptor::TYPE_SFIXED64:
          out.value = Value::fixed64;
          out.wire = kSixtyFourBit;
          break;
        case pb::FieldDescriptor::TYPE_FLOAT:
        case pb::FieldDescriptor::TYPE_FIXED32:
        case pb::FieldDescriptor::TYPE_SFIXED32:
          out.value = Value::fixed32;
          out.wire = kThirtyTwoBit;
          break;
        case pb::FieldDescriptor::TYPE_STRING:
          out.value = Value::text;
          out.wire = kLengthDelimited;
          // libprotobuf enforces UTF-8 on the text of proto3 files only.
          out.utf8 = type.file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3;
          break;
        case pb::FieldDescriptor::TYPE_BYTES:
          out.value = Value::bytes;
          out.wire = kLengthDelimited;
          break;
        case pb::FieldDescriptor::TYPE_MESSAGE:
        case pb::FieldDescriptor::TYPE_GROUP:  // not in proto3; read as a delimited message
          out.value = Value::message;
          out.wire = kLengthDelimited;
          out.pairs = is_entry_of(*field.message_type(), field);
          break;
        default:  // the integer, boolean and enumeration types
          out.value = Value::varint;
          out.wire = kVarint;
          break;
      }
      // Taken from the field's type, not from its packed option, so both forms are accepted
      // however the field was declared.
      out.packable = field.is_repeated() && field.is_packable();
      if (!entry) {
        // The synthetic oneof behind a proto3 `optional` field is not counted here, so such a
        // field keeps its own name. In a message `M`, a variant `text` of a real oneof `payload`
        // gets the level "M.payload".
        const pb::OneofDescriptor* oneof = field.real_containing_oneof();
        out.level = fmt::format("{}.{}", type.name(), oneof != nullptr ? oneof->name() : field.name());
      }
      fields.push_back(std::move(out));
    }
    // Descriptors list fields in declaration order, but `find` needs them by number.
    std::sort(fields.begin(), fields.end(),
              [](const FieldPlan& a, const FieldPlan& b) { return a.number < b.number; });
    // Nested plans last: `build` may grow the map, never move a plan.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].value != Value::message) continue;
      // After the sort, index `i` no longer matches `type.field(i)`, so the descriptor is looked
      // up by number.
      const pb::FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(fields[i].number));
      fields[i].message = &build(*field->message_type());
    }
    // Until here a nested type that refers back holds a pointer to an empty plan. The exclusive
    // lock, held through the whole recursion, keeps other threads from reading it in that state.
    plan.fields = std::move(fields);
    return plan;
  }

  std::shared_mutex mutex_;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessagePlan>> plans_;
};

// The cache is keyed by the descriptor's address, so a descriptor must stay alive as long as its
// plan is in use.
const MessagePlan& plan_for(const pb::Descriptor& type) {
  static PlanCache cache;
  return cache.get(type);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    // `low` and `high` bound the second byte only; some lead bytes narrow them to shut out forms
    // that have the right shape but a forbidden value.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII; like stray
    // continuation bytes, they end in the refusing branch.
    if (b >= 0xc2 && b <= 0xdf) {
      extra = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      extra = 2;
      // Examples of what the narrowed ranges refuse: e0 80 80 is an overlong zero, ed a0 80 is the
      // surrogate U+D800, f0 80 80 80 is overlong again, and f4 90 80 80 is U+110000.
      if (b == 0xe0) low = 0xa0;
      if (b == 0xed) high = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      extra = 3;
      if (b == 0xf0) low = 0x90;
      if (b == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    // `n - i` counts the lead byte too, so a three-byte form with two bytes left (2 <= 2) is
    // refused before the missing byte is read.
    if (n - i <= extra) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

using Status = std::expected<void, DecodeError>;

// The error starts without levels; `Reader::fields` adds them as it returns through the nested
// messages.
std::unexpected<DecodeError> fail(std::string description) {
  return std::unexpected(DecodeError{std::move(description), {}});
}

std::unexpected<DecodeError> fail(std::string_view description) { return fail(std::string(description)); }

struct Key {
  std::uint32_t number;
  std::uint8_t wire;
  // The whole key as a number, kept so that `rewrite_fields` can write it again in its shortest
  // form.
  std::uint64_t raw;
};

// Reads one buffer front to back. Every read is bounded by the end of the
// whole buffer, not by the end of the nested message being read: a field
// that runs over its message's end is caught when the message's end is
// checked.
class Reader {
 public:
  // Only a pointer and a size are kept, so the bytes must outlive the reader.
  explicit Reader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), end_(bytes.size()) {}

  std::size_t pos() const { return pos_; }
  std::size_t end() const { return end_; }
  const std::uint8_t* at(std::size_t pos) const { return data_ + pos; }
  WireFacts& facts() { return facts_; }

  // Gives nothing both when the buffer ends inside the number and when the number is too long; the
  // position has moved by then, so a failed read cannot be resumed. `length` is set only on
  // success.
  std::optional<std::uint64_t> varint(unsigned* length = nullptr) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (pos_ >= end_) return std::nullopt;
      const std::uint8_t byte = data_[pos_++];
      // Nine bytes carry 63 bits, so the tenth has room for one more. A larger byte would overflow
      // 64 bits or ask for an eleventh.
      if (i == 9 && byte > 1) return std::nullopt;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if (byte < 0x80) {
        if (length != nullptr) *length = i + 1;
        return value;
      }
    }
    return std::nullopt;
  }

  // Splits a key: the byte 0x0a is 10, so wire type 10 & 7 = 2 and field number 10 >> 3 = 1. The
  // order of the tests decides which error is reported: 7 has both a bad wire type and field
  // number 0, and fails for its wire type.
  std::expected<Key, DecodeError> key() {
    unsigned length = 0;
    const auto raw = varint(&length);
    if (!raw) return fail(kInvalidVarint);
    if (*raw > std::numeric_limits<std::uint32_t>::max()) return fail(fmt::format("invalid key value: {}", *raw));
    const auto wire = static_cast<std::uint8_t>(*raw & 7);
    if (wire > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", wire));
    const auto number = static_cast<std::uint32_t>(*raw >> 3);
    if (number == 0) return fail(kInvalidTagZero);
    // Five bytes hold 35 bits, enough for any accepted key, so a longer one is padded with empty
    // continuation bytes.
    if (length > 5) facts_.long_keys_or_lengths = true;
    return Key{number, wire, *raw};
  }

  // Leaves the position at the first content byte; the caller moves over the content.
  std::expected<std::size_t, DecodeError> length() {
    unsigned bytes = 0;
    const auto value = varint(&bytes);
    if (!value) return fail(kInvalidVarint);
    // Compared with what is left rather than added to the position, because a huge length could
    // wrap the sum. `pos_` never passes `end_`, so the subtraction cannot wrap.
    if (*value > end_ - pos_) return fail(kBufferUnderflow);
    if (bytes > 5) facts_.long_keys_or_lengths = true;
    return static_cast<std::size_t>(*value);
  }

  Status advance(std::uint64_t count) {
    if (count > end_ - pos_) return fail(kBufferUnderflow);
    pos_ += static_cast<std::size_t>(count);
    return {};
  }

  // Skips one undeclared field whose key was just read.
  Status skip(const Key& key, int budget) {
    // Tested before the wire type, so at budget 0 even an undeclared varint fails, while a
    // declared one in the same message is still accepted.
    if (budget <= 0) return fail(kRecursionLimitReached);
    facts_.skipped_fields = true;
    switch (key.wire) {
      case kVarint:
        if (!varint()) return fail(kInvalidVarint);
        return {};
      case kSixtyFourBit:
        return advance(8);
      case kThirtyTwoBit:
        return advance(4);
      case kLengthDelimited: {
        MELVRA_TRY(size, length());
        pos_ += size;
        return {};
      }
      case kStartGroup:
        for (;;) {
          // A group has no length, so only its end key stops the loop. If the buffer ends first,
          // reading the next key fails as an invalid varint.
          MELVRA_TRY(inner, this->key());
          if (inner.wire == kEndGroup) {
            // Inner groups are consumed by the recursive call together with their end keys, so an
            // end key seen here has to close this group.
            if (inner.number != key.number) return fail(kUnexpectedEndGroupTag);
            return {};
          }
          if (auto status = skip(inner, budget - 1); !status) return status;
        }
      // Only an end-group key gets here, one that no open group was waiting for, since `key`
      // refuses wire types 6 and 7.
      default:
        return fail(kUnexpectedEndGroupTag);
    }
  }

  // The fields of a message up to `limit`, which the caller checks.
  Status fields(const MessagePlan& plan, std::size_t limit, int budget) {
    // The last field may carry the position past `limit` when the message is nested; the caller
    // detects that by comparing afterwards.
    while (pos_ < limit) {
      MELVRA_TRY(key, this->key());
      const FieldPlan* field = plan.find(key.number);
      if (field == nullptr) {
        if (auto status = skip(key, budget); !status) return status;
        continue;
      }
      if (auto status = this->field(*field, key.wire, budget); !status) {
        // Each enclosing call appends its own field, which gives the innermost-first order. The
        // level is a view into the cached plan, so the error stays valid after the reader is gone.
        // Fields of a map pair have an empty level and add none.
        if (!field->level.empty()) status.error().levels.push_back(field->level);
        return status;
      }
    }
    return {};
  }

 private:
  Status element(Value value) {
    switch (value) {
      case Value::fixed64:
        return advance(8);
      case Value::fixed32:
        return advance(4);
      default:
        if (!varint()) return fail(kInvalidVarint);
        return {};
    }
  }

  Status field(const FieldPlan& field, std::uint8_t wire, int budget) {
    // Comes before the wire type comparison, because `field.wire` names the unpacked form and
    // would refuse the packed one.
    if (field.packable && wire == kLengthDelimited) {
      MELVRA_TRY(size, length());
      const std::size_t limit = pos_ + size;
      while (pos_ < limit) {
        if (auto status = element(field.value); !status) return status;
      }
      // Elements are bounded by the buffer, not by the list. A fixed32 list of length 3 reads four
      // bytes and stops one past `limit`, which fails here if the buffer goes on, or as an
      // underflow if it does not. An empty list is accepted.
      if (pos_ != limit) return fail(kDelimitedLengthExceeded);
      return {};
    }
    if (wire != field.wire) {
      return fail(fmt::format("invalid wire type: {} (expected {})", wire_name(wire), wire_name(field.wire)));
    }
    switch (field.value) {
      case Value::text:
      case Value::bytes: {
        MELVRA_TRY(size, length());
        if (field.utf8 && !valid_utf8(data_ + pos_, size)) {
          return fail(kInvalidUtf8);
        }
        pos_ += size;
        return {};
      }
      case Value::message: {
        // Tested before the length is read, so at budget 0 the recursion error wins over a bad
        // length.
        if (budget <= 0) return fail(kRecursionLimitReached);
        MELVRA_TRY(size, length());
        if (field.pairs) facts_.map_pairs = true;
        const std::size_t limit = pos_ + size;
        if (auto status = fields(*field.message, limit, budget - 1); !status) return status;
        if (pos_ != limit) return fail(kDelimitedLengthExceeded);
        return {};
      }
      default:
        return element(field.value);
    }
  }

  const std::uint8_t* data_;
  std::size_t end_;
  std::size_t pos_ = 0;
  WireFacts facts_;
};

// Seven bits at a time, lowest first, with the top bit set on all but the last byte: 300 becomes
// 0xac 0x02.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Writes the declared fields of an accepted message up to `limit` again, with
// shortest keys and lengths. Nesting is bounded by the check that accepted
// the bytes.
void rewrite_fields(Reader& in, const MessagePlan& plan, std::size_t limit, std::string& out) {
  // The check has already bounded the depth, so skipping needs no budget of its own here.
  constexpr int kUnbounded = std::numeric_limits<int>::max();
  while (in.pos() < limit) {
    // Dereferenced without a test; this holds only because the same bytes passed `check_wire` with
    // the same plan.
    const Key key = *in.key();
    const FieldPlan* field = plan.find(key.number);
    if (field == nullptr) {
      (void)in.skip(key, kUnbounded);
      continue;
    }
    put_varint(out, key.raw);
    const std::size_t start = in.pos();
    switch (key.wire) {
      case kLengthDelimited: {
        const std::size_t size = *in.length();
        if (field->value == Value::message) {
          // Built apart because its length must be written first and is not known yet: shortened
          // keys and dropped fields can make the content smaller than `size`.
          std::string inner;
          rewrite_fields(in, *field->message, in.pos() + size, inner);
          put_varint(out, inner.size());
          out += inner;
        } else {
          put_varint(out, size);
          // Packed lists also come this way, so their elements are copied untouched, padded
          // varints included.
          out.append(reinterpret_cast<const char*>(in.at(in.pos())), size);
          (void)in.advance(size);
        }
        break;
      }
      case kVarint:
        (void)in.varint();
        out.append(reinterpret_cast<const char*>(in.at(start)), in.pos() - start);
        break;
      default: {
        // Only the two fixed widths are left: the check accepts no declared field that arrives as
        // a group.
        const std::size_t width = key.wire == kSixtyFourBit ? 8 : 4;
        out.append(reinterpret_cast<const char*>(in.at(start)), width);
        (void)in.advance(width);
        break;
      }
    }
  }
}

}  // namespace

bool is_pair_list_entry(const pb::Descriptor& type) {
  // A real map entry is refused first, since it has the same shape. The type must be nested and
  // have exactly two fields.
  if (type.options().map_entry() || type.containing_type() == nullptr || type.field_count() != 2) return false;
  const std::string& name = type.name();
  // The length test refuses the bare name "Entry", which has nothing before the suffix.
  if (name.size() <= 5 || !name.ends_with("Entry")) return false;
  const pb::FieldDescriptor* key = type.FindFieldByNumber(1);
  const pb::FieldDescriptor* value = type.FindFieldByNumber(2);
  return key != nullptr && value != nullptr && key->name() == "key" && value->name() == "value" &&
         !key->is_repeated() && !value->is_repeated();
}

// Empty input is accepted with no fact set, as there is no field to read.
std::expected<WireFacts, DecodeError> check_wire(const pb::Descriptor& type, std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  if (auto status = reader.fields(plan_for(type), reader.end(), kDecodeDepthBudget); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return reader.facts();
}

std::string shortest_form(const pb::Descriptor& type, std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  std::string out;
  // The result cannot be longer than the input, because keys and lengths only shrink and fields
  // are only left out, so one allocation is enough.
  out.reserve(bytes.size());
  rewrite_fields(reader, plan_for(type), reader.end(), out);
  return out;
}

}  // namespace melvra::realtime
