/*
 * Delivers a command's answer from whichever thread finishes it to the page's sinks. Copies of a
 * resolver share one state, and each path claims its flag with an atomic exchange before it calls
 * a sink, so a later answer returns without effect. Channels and argument readers work from the
 * invoke's body.
 */
#include "framework/api/invoke.h"

#include <fmt/format.h>

namespace melvra::fw {

struct Resolver::State {
  Sink sink;
  TextSink text_sink;
  std::atomic<bool> answered{false};

  ~State() {
    // Runs when the last copy goes. The error takes the plain sink even where a text sink exists.
    if (!answered.exchange(true) && sink) sink(std::unexpected(std::string(kUnansweredInvokeText)));
  }
};

Resolver::Resolver(Sink sink, TextSink text_sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->text_sink = std::move(text_sink);
}

void Resolver::resolve_ordered(const OrderedJson& value) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->text_sink) {
    state_->text_sink(value.dump());
  } else if (state_->sink) {
    // Parsing the text again turns the ordered value into Json, which sorts its keys:
    // {"b":1,"a":2} arrives as {"a":2,"b":1}.
    state_->sink(Json::parse(value.dump()));
  }
}

void answer_with(const Resolver& resolver, Result<Reply> reply) {
  if (!reply) return resolver.reject(std::move(reply.error()));
  if (auto* ordered = std::get_if<OrderedJson>(&*reply)) return resolver.resolve_ordered(*ordered);
  resolver.resolve(std::get<Json>(std::move(*reply)));
}

void Resolver::answer(Result<Json> result) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(result));
}

bool Resolver::answered() const { return state_ && state_->answered.load(); }

Result<> Channel::send(ChannelMessage message) const {
  if (!sink_) return std::unexpected(std::string("channel is closed"));
  return sink_(id_, std::move(message));
}

const Json& Invoke::args_or_empty() const {
  // Static, so the returned reference stays valid after the call.
  static const Json kEmpty = Json::object();
  const Json* arguments = args();
  return arguments != nullptr ? *arguments : kEmpty;
}

Result<Channel> Invoke::channel(std::string_view key) const {
  const Json* arguments = args();
  // A raw body gives the same error as a missing key.
  if (arguments == nullptr || !arguments->is_object() || !arguments->contains(key)) {
    return std::unexpected(fmt::format("command {} missing required key {}", command, key));
  }
  if (!channel_of) return std::unexpected(std::string("channels are not available"));
  return channel_of(arguments->at(std::string(key)));
}

}  // namespace melvra::fw
