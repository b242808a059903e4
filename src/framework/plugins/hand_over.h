// The message in which a later start hands its arguments and working folder
// to the running instance (the single-instance plugin's socket):
//
//   {"args":["/usr/bin/melvra","melvra://track/7"],"cwd":"/home/me"}
//
// An argument or a folder name on Linux is any bytes, not always UTF-8: a
// text that is not UTF-8 goes as {"bytes":"<base64>"} in place of the JSON
// string, so that every byte arrives as it was given. Messages that hold only
// strings read as they always did.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace melvra::fw::plugins {

struct HandOver {
  std::vector<std::string> args;  // the program's path first
  std::string cwd;
};

std::string write_hand_over(const HandOver& hand_over);

// The message's contents, or why it is not one, in the JSON record reader's
// words ("invalid type: integer `7`, expected ..."). Never throws.
std::expected<HandOver, std::string> read_hand_over(std::string_view message);

}  // namespace melvra::fw::plugins
