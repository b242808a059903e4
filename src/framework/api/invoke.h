// Invokes: a page calling a command by name, answered exactly once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "framework/api/types.h"

namespace melvra::fw {

// Given to the page when an invoke's last holder drops it unanswered, so
// that the page never waits for ever.
inline constexpr std::string_view kUnansweredInvokeText = "command ended without an answer";

// Answers an invoke exactly once, from any thread. Copies share one answer:
// the first resolve or reject wins and later ones are ignored.
class Resolver {
 public:
  using Sink = std::function<void(Result<Json>)>;
  // Receives a value whose object keys keep their order, as JSON text.
  using TextSink = std::function<void(std::string json_text)>;

  Resolver() = default;
  explicit Resolver(Sink sink, TextSink text_sink = {});

  void resolve(Json value) const { answer(std::move(value)); }
  // For records the page reads in field order; an engine without a text
  // sink gets the value with its keys sorted.
  void resolve_ordered(const OrderedJson& value) const;
  void reject(std::string error) const { answer(std::unexpected(std::move(error))); }
  void answer(Result<Json> result) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A command's reply: a plain value, or one whose keys keep their order.
using Reply = std::variant<Json, OrderedJson>;
void answer_with(const Resolver& resolver, Result<Reply> reply);

// A message on an IPC channel.
using ChannelMessage = std::variant<std::string, Json, Bytes>;

// A page-side channel passed as a command argument, bound to the web view
// that created it. Messages arrive in the order they were sent.
class Channel {
 public:
  using Sink = std::function<Result<>(std::uint64_t id, ChannelMessage)>;

  Channel() = default;
  Channel(std::uint64_t id, std::string webview, Sink sink)
      : id_(id), webview_(std::move(webview)), sink_(std::move(sink)) {}

  std::uint64_t id() const { return id_; }
  const std::string& webview() const { return webview_; }
  Result<> send(ChannelMessage message) const;

 private:
  std::uint64_t id_ = 0;
  std::string webview_;
  Sink sink_;
};

using InvokeBody = std::variant<Json, Bytes>;

struct Invoke {
  std::string command;
  InvokeBody body = Json::object();
  std::string window;
  std::string webview;
  Origin origin;
  Resolver resolver;
  // Turns a channel argument, as the page wrote it, into a channel.
  std::function<Result<Channel>(const Json&)> channel_of;

  // The JSON arguments, or null for a raw body.
  const Json* args() const { return std::get_if<Json>(&body); }
  // The JSON arguments, or an empty object for a raw body: what an argument
  // reader sees of a command that takes no bytes.
  const Json& args_or_empty() const;
  const Bytes* raw() const { return std::get_if<Bytes>(&body); }
  // The channel under `key` of the arguments.
  Result<Channel> channel(std::string_view key) const;
};

}  // namespace melvra::fw
