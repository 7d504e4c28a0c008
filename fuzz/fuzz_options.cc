// SPDX-License-Identifier: MIT
// The command line: words to options, the help text at any width, and the
// parser's text helpers. Input: one octet of switches, two of width, then the
// words separated by NUL (program name first). A failed parse must have
// written its message once, to the right stream; the help text must keep its
// descriptions within the width it was laid out for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flags.h"
#include "src/options.h"

namespace {

constexpr uint8_t ENV_SECRET = 1;  // the first word is TSIG_SECRET instead
constexpr size_t MAX_WORDS = 64;
constexpr size_t HEADER = 3;
constexpr int MAX_WIDTH = 400;
// Wrapping never packs fewer characters than this on a line.
constexpr size_t MIN_WRAP = 10;
constexpr std::string_view HELP_OPTION = "--help";

// Characters, not octets: the layout counts UTF-8 continuation octets with
// the character before them. A line's first octet always counts.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 0 || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

size_t nonSpace(std::string_view s, bool countHyphens) {
  size_t n = 0;
  for (char c : s) {
    if (std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos)
      continue;
    if (c == '-' && !countHyphens) continue;
    ++n;
  }
  return n;
}

// Descriptions start in one column, found on the help option's own line;
// below the usage line nothing may reach past the width, or past that column
// plus the narrowest wrap when the width leaves less.
void checkHelp(const std::string& help, const std::string& program, int width) {
  std::string usage =
      "Usage:\n  " + flags::BaseName(program) + " [OPTIONS] [Name]\n";
  if (help.rfind(usage, 0) != 0) __builtin_trap();
  if (help.size() < 2 || help.substr(help.size() - 2) != "\n\n")
    __builtin_trap();
  std::vector<std::string_view> body =
      lines(std::string_view(help).substr(usage.size()));
  size_t column = 0;
  for (std::string_view line : body) {
    size_t at = line.find(HELP_OPTION);
    if (at == std::string_view::npos) continue;
    at = line.find_first_not_of(' ', at + HELP_OPTION.size());
    if (at != std::string_view::npos) column = chars(line.substr(0, at));
  }
  if (column == 0) __builtin_trap();
  size_t limit = std::max(static_cast<size_t>(width), column + MIN_WRAP);
  for (std::string_view line : body) {
    if (chars(line) > limit) __builtin_trap();
  }
}

void parseWords(uint8_t switches, int width, std::vector<std::string> words) {
  std::optional<std::string> secret;
  if ((switches & ENV_SECRET) != 0 && words.size() > 1) {
    secret = words[1];
    words.erase(words.begin() + 1);
  }
  std::string out;
  std::string err;
  flags::Io io;
  io.lookupEnv = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "TSIG_SECRET") return secret;
    return std::nullopt;
  };
  io.width = width;
  io.writeOut = [&](std::string_view text) { out += text; };
  io.writeErr = [&](std::string_view text) { err += text; };

  util::Result<ifddns::Options> o = ifddns::ParseOptions(words, io);
  if (o.ok()) {
    if (!out.empty() || !err.empty()) __builtin_trap();
    if (o->TSIGAlgorithm.value.empty()) __builtin_trap();
    return;
  }
  std::string written = o.status().message() + "\n";
  if (out.empty() == err.empty()) __builtin_trap();
  if ((out.empty() ? err : out) != written) __builtin_trap();
  if (!out.empty()) checkHelp(out, words.empty() ? "" : words[0], width);
}

// Every line keeps within the wrap width (after the indent on continuation
// lines), and wrapping loses no character other than white space.
void checkWrap(std::string_view text, int width, int indent) {
  std::string wrapped = flags::Wrap(text, width, indent);
  size_t room = std::max(static_cast<size_t>(std::max(width, 0)), MIN_WRAP);
  size_t prefix = static_cast<size_t>(std::max(indent, 0));
  std::vector<std::string_view> all = lines(wrapped);
  for (size_t i = 0; i < all.size(); ++i) {
    if (chars(all[i]) > room + (i == 0 ? 0 : prefix)) __builtin_trap();
  }
  if (nonSpace(wrapped, false) != nonSpace(text, false)) __builtin_trap();
  if (nonSpace(wrapped, true) < nonSpace(text, true)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < HEADER) return 0;
  uint8_t switches = data[0];
  int16_t raw = static_cast<int16_t>(data[1] | data[2] << 8);
  std::string_view rest(reinterpret_cast<const char*>(data + HEADER),
                        size - HEADER);

  std::vector<std::string> words;
  for (size_t start = 0; words.size() < MAX_WORDS;) {
    size_t nul = rest.find('\0', start);
    words.emplace_back(rest.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  int width = static_cast<uint16_t>(raw) % MAX_WIDTH + 1;
  parseWords(switches, width, words);

  checkWrap(rest, raw, static_cast<int8_t>(switches));
  (void)flags::Unquote(rest);
  std::string base = flags::BaseName(rest);
  if (base.empty() || (base != "/" && base.find('/') != std::string::npos))
    __builtin_trap();
  return 0;
}
