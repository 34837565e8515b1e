// Reading rsterm's scripts: one command a line, quoted texts with C escapes, whole numbers for
// seconds and milliseconds; every line is checked before anything runs.
#include "tools/rsterm_script.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>

#include "platform/host/files.h"

namespace rsterm {
namespace {

using Kind = ScriptCommand::Kind;

// Counting '\r' as a space lets scripts with CR LF line ends work: getline removes only the '\n',
// and the '\r' left at the end is skipped like a trailing blank.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void skip_spaces(std::string_view* rest) {
  while (!rest->empty() && is_space(rest->front())) rest->remove_prefix(1);
}

// Returns -1 for anything but a hex digit, which take_quoted also uses as its mark for a digit
// that is not there.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted text at the start of `rest`, escapes resolved into `text` and the source between
// the quotes into `quoted`; `rest` is left after the closing quote. False with `why`.
bool take_quoted(std::string_view* rest, std::string* text, std::string* quoted,
                 std::string* why) {
  // `why` is worded to follow "send takes " or the like, which parse_line puts in front. `text` is
  // appended to, so it must come in empty; `rest` moves only on success.
  if (rest->empty() || rest->front() != '"') {
    *why = "a text in double quotes";
    return false;
  }
  size_t i = 1;
  for (; i < rest->size() && (*rest)[i] != '"'; ++i) {
    char c = (*rest)[i];
    if (c != '\\') {
      *text += c;
      continue;
    }
    // A backslash as the last character leaves `i` at the end, so the check after the loop reports
    // the missing closing quote.
    if (++i >= rest->size()) break;
    switch ((*rest)[i]) {
      case 'r': *text += '\r'; break;
      case 'n': *text += '\n'; break;
      case 't': *text += '\t'; break;
      case '"': *text += '"'; break;
      case '\\': *text += '\\'; break;
      case 'x': {
        // Each position is checked against the end before it is read. For \x41 the digits are 4
        // and 1, giving 4 * 16 + 1 = 65, the letter A.
        const int high = i + 1 < rest->size() ? hex_digit((*rest)[i + 1]) : -1;
        const int low = i + 2 < rest->size() ? hex_digit((*rest)[i + 2]) : -1;
        if (high < 0 || low < 0) {
          *why = "\\x followed by two hex digits";
          return false;
        }
        *text += static_cast<char>(high * 16 + low);
        // Steps onto the second digit; the loop's own increment then moves past it.
        i += 2;
        break;
      }
      default:
        *why = std::string("an escape of \\r \\n \\t \\\" \\\\ \\xHH, not '\\") + (*rest)[i] + "'";
        return false;
    }
  }
  if (i >= rest->size()) {
    *why = "a closing double quote";
    return false;
  }
  *quoted = std::string(rest->substr(1, i - 1));
  // `i` is the index of the closing quote, so i + 1 characters cover both quotes and everything
  // between them.
  rest->remove_prefix(i + 1);
  return true;
}

// A whole number from `least` to `most` as the next word of `rest`.
bool take_number(std::string_view* rest, uint32_t least, uint32_t most, uint32_t* number) {
  size_t n = 0;
  uint64_t value = 0;
  // Stopping once the value exceeds `most` prevents overflow however many digits follow; 64 bits
  // hold ten times any 32-bit limit plus a digit. The value is then refused by the range test.
  while (n < rest->size() && (*rest)[n] >= '0' && (*rest)[n] <= '9' && value <= most) {
    value = value * 10 + static_cast<uint64_t>((*rest)[n] - '0');
    ++n;
  }
  // The number must end at a space or at the end of the line, so "10s" is refused instead of being
  // read as 10.
  if (n == 0 || value < least || value > most || (n < rest->size() && !is_space((*rest)[n]))) {
    return false;
  }
  *number = static_cast<uint32_t>(value);
  rest->remove_prefix(n);
  return true;
}

// One line's command; false with `why` (what the line should have held).
bool parse_line(std::string_view rest, ScriptCommand* command, std::string* why) {
  // Expects leading spaces to be gone already, as parse_script sees to; otherwise the command word
  // would be empty.
  size_t word_end = 0;
  while (word_end < rest.size() && !is_space(rest[word_end])) ++word_end;
  const std::string_view word = rest.substr(0, word_end);
  rest.remove_prefix(word_end);
  skip_spaces(&rest);
  if (word == "send" || word == "expect" || word == "log") {
    command->kind = word == "send" ? Kind::kSend : word == "expect" ? Kind::kExpect : Kind::kLog;
    std::string quote_why;
    if (!take_quoted(&rest, &command->text, &command->quoted, &quote_why)) {
      *why = std::string(word) + " takes " + quote_why;
      return false;
    }
    skip_spaces(&rest);
    if (command->kind == Kind::kExpect) {
      // Only expect refuses an empty text; send "" and log "" are accepted.
      if (command->text.empty()) {
        *why = "expect takes a text that is not empty";
        return false;
      }
      // Set first, so it stands when no bound follows the text.
      command->number = kDefaultExpectSeconds;
      if (!rest.empty() && !take_number(&rest, 1, kLongestExpectSeconds, &command->number)) {
        *why = "expect takes its bound in whole seconds, 1 to " +
               std::to_string(kLongestExpectSeconds);
        return false;
      }
      skip_spaces(&rest);
    }
  } else if (word == "sleep") {
    command->kind = Kind::kSleep;
    if (!take_number(&rest, 0, kLongestSleepMs, &command->number)) {
      *why = "sleep takes milliseconds, 0 to " + std::to_string(kLongestSleepMs);
      return false;
    }
    skip_spaces(&rest);
  } else if (word == "break") {
    command->kind = Kind::kBreak;
  } else if (word == "dtr" || word == "rts") {
    command->kind = word == "dtr" ? Kind::kDtr : Kind::kRts;
    // Only the beginning is compared here. "only" passes as "on", but its "ly" is left over and
    // refused by the check at the end.
    const bool on = rest.substr(0, 2) == "on";
    const bool off = rest.substr(0, 3) == "off";
    if (!on && !off) {
      *why = std::string(word) + " takes on or off";
      return false;
    }
    command->on = on;
    rest.remove_prefix(on ? 2 : 3);
    skip_spaces(&rest);
  } else {
    *why = "no command '" + std::string(word) +
           "'; the commands are send, expect, sleep, break, dtr, rts, log and # comments";
    return false;
  }
  // Shared by all the commands, this makes each one use up its whole line. A comment after a
  // command is therefore refused as well: '#' works only at the start of a line.
  if (!rest.empty()) {
    *why = "'" + std::string(rest) + "' after the " + std::string(word) + " command";
    return false;
  }
  return true;
}

}  // namespace

// Replaces whatever `script` held. On failure it keeps the commands ahead of the bad line, so the
// result must be checked before the script is used.
bool parse_script(const std::string& path, const std::string& source, Script* script,
                  std::string* error) {
  script->path = path;
  script->commands.clear();
  std::istringstream lines(source);
  std::string line;
  // Blank and comment lines are counted too, so the number in messages and in ScriptCommand
  // matches what an editor shows.
  for (int number = 1; std::getline(lines, line); ++number) {
    std::string_view rest = line;
    skip_spaces(&rest);
    if (rest.empty() || rest.front() == '#') continue;
    ScriptCommand command{};
    command.line = number;
    std::string why;
    if (!parse_line(rest, &command, &why)) {
      *error = path + ":" + std::to_string(number) + ": " + why;
      return false;
    }
    script->commands.push_back(std::move(command));
  }
  return true;
}

bool load_script(const std::string& path, Script* script, std::string* error) {
  host::InputFile file = host::open_input_file(path);
  if (file.error_number == EISDIR) {
    *error = file.message;
    return false;
  }
  std::string source;
  errno = file.error_number;
  if (file.fd.valid()) {
    char block[4096];
    ssize_t n;
    while ((n = read(file.fd.get(), block, sizeof block)) > 0) {
      source.append(block, static_cast<size_t>(n));
    }
    if (n == 0) return parse_script(path, source, script, error);
  }
  *error = "cannot read the script " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace rsterm
