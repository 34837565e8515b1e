// The option table's parser and what is written from the table: the --help list, the man
// page's options, the bash completion and the one wording of option errors.
#include "cli/option_table.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/version.h"

namespace cli {
namespace {

// The gap between an option and its help in the list, and the widest option that sets the
// column (a wider one puts its help on the next line).
constexpr size_t kGap = 2;
constexpr size_t kWidestColumn = 24;

// Neither row has a letter, so a short form of help or version exists only where a program's table
// gives one.
constexpr Option kBuiltins[] = {
    {kHelp, "help", 0, nullptr, "this text"},
    {kVersion, "version", 0, nullptr, "the program's name and version"},
};

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Rows that have only a letter are passed over. all_options uses this to leave out a built-in that
// the program defines itself.
bool names(std::span<const Option> options, std::string_view long_name) {
  for (const Option& o : options) {
    if (o.long_name != nullptr && long_name == o.long_name) return true;
  }
  return false;
}

// With kAnyCase a row for 'M' matches both -M and -m. The casts are needed because toupper is
// undefined for a negative char.
bool same_letter(const Option& o, char typed) {
  if (o.letter == 0) return false;
  if (o.letter == typed) return true;
  return (o.flags & kAnyCase) != 0 && std::toupper(static_cast<unsigned char>(o.letter)) ==
                                          std::toupper(static_cast<unsigned char>(typed));
}

// The program's row for a letter or a long name, else the built-in one: rows that outlive
// the parse, as Given points at them.
const Option* find_option(const Program& program, char letter, std::string_view long_name) {
  // The program's rows are searched first, so its own "help" row wins over the built-in one, and
  // of two rows that match the earlier is used. A letter of 0 selects the search by long name.
  for (std::span<const Option> rows : {program.options, std::span<const Option>(kBuiltins)}) {
    for (const Option& o : rows) {
      if (letter != 0 ? same_letter(o, letter)
                      : o.long_name != nullptr && long_name == o.long_name) {
        return &o;
      }
    }
  }
  return nullptr;
}

// One option argument as parsed: its row, as typed, its value; or what refuses it.
struct Taken {
  // Null when no row matched. The caller then sets `refused`, and parse relies on that when it
  // reads the row's id only after finding `refused` empty.
  const Option* option = nullptr;
  std::string typed;
  // A view into argv, not into `typed`, so it stays valid when `typed` is moved into the result.
  std::string_view value = {};
  // Tells "--line=", which has an empty value, from an option given without any value.
  bool has_value = false;
  std::string refused = {};
};

std::string needs_value(const Option& option) {
  return quoted(option_name(option)) + " needs " + option.value_name;
}

std::string takes_no_value(const Option& option, std::string_view arg) {
  return "invalid option " + quoted(arg) + ": " + option_name(option) + " takes no value";
}

// The value in the argument after argv[*i], which *i then moves to.
void value_from_next(int argc, const char* const* argv, int* i, Taken* taken) {
  if (*i + 1 >= argc) {
    taken->refused = needs_value(*taken->option);
    return;
  }
  // The next argument is taken whatever it looks like: "--line --help" gives --line the value
  // "--help". Moving *i keeps parse's loop from reading that argument again.
  taken->value = argv[++*i];
  taken->typed += " " + std::string(taken->value);
  taken->has_value = true;
}

// "--name", "--name=VALUE" or "--name VALUE".
Taken take_long(const Program& program, int argc, const char* const* argv, int* i) {
  const std::string_view arg = argv[*i];
  const std::string_view item = arg.substr(2);
  // Only the first '=' splits, so a value may itself contain one. For "--baud=9600", item is
  // "baud=9600", equals is 4, name is "baud" and the value is "9600". Without '=', equals is npos
  // and the name is the whole item.
  const size_t equals = item.find('=');
  const std::string_view name = item.substr(0, equals);
  Taken taken{find_option(program, 0, name), std::string(arg)};
  if (taken.option == nullptr) {
    // The message leaves out any value: "--bogus=1" is reported as '--bogus'.
    taken.refused = "unknown option " + quoted(arg.substr(0, 2 + name.size()));
  } else if (equals != std::string_view::npos) {
    taken.value = item.substr(equals + 1);
    taken.has_value = true;
    if (taken.option->value_name == nullptr) taken.refused = takes_no_value(*taken.option, arg);
  } else if (taken.option->value_name != nullptr) {
    value_from_next(argc, argv, i, &taken);
  }
  return taken;
}

// "-x", "-xVALUE" or "-x VALUE" (only "-xVALUE" when kGlued).
Taken take_letter(const Program& program, int argc, const char* const* argv, int* i) {
  const std::string_view arg = argv[*i];
  const std::string_view rest = arg.substr(2);
  // parse passes only arguments of two or more characters, which makes arg[1] valid here and keeps
  // substr(2) above from throwing.
  Taken taken{find_option(program, arg[1], {}), std::string(arg)};
  if (taken.option == nullptr) {
    taken.refused = "unknown option " + quoted(arg);
  } else if (taken.option->value_name == nullptr) {
    if (!rest.empty()) taken.refused = takes_no_value(*taken.option, arg);
  } else if (!rest.empty() || (taken.option->flags & kGlued) != 0) {
    // A glued option written alone, such as "-B", ends here with an empty value and never takes
    // the next argument.
    taken.value = rest;
    taken.has_value = true;
  } else {
    value_from_next(argc, argv, i, &taken);
  }
  return taken;
}

// The words of a space-separated list.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find(' ', start), text.size());
    // Repeated, leading or trailing spaces give end == start or end the loop, so no empty word is
    // stored. The min above turns a missing space into the end of the text.
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The help text's lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // There is at least one line in the result, even for an empty text. option_list depends on this:
  // an option without help would otherwise not be listed.
  while (true) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

// Text for roff: a backslash as \\e, hyphens as minus signs (so options copy as typed), and
// a line's leading dot or quote kept from being read as a request.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // Only the start of the whole result is tested, so text with several lines must come in one line
  // at a time, as man_options does with lines_of.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

bool write_all(const std::string& text, const Program& program) {
  // fwrite may only fill the stdio buffer, so the flush is part of the test: a full disk or closed
  // output can first show there.
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) {
    return true;
  }
  std::fprintf(stderr, "%s: standard output: %s\n", program.name, std::strerror(errno));
  return false;
}

// The bash words of a completion list: its plain words, and files or folders for the marks
// "<file>" and "<directory>" among them.
std::string compgen_for(const char* completions) {
  std::string words;
  std::string generated;
  for (std::string_view word : words_of(completions)) {
    if (word == "<file>") {
      generated += " $(compgen -f -- \"$cur\")";
    } else if (word == "<directory>") {
      generated += " $(compgen -d -- \"$cur\")";
    } else {
      words += (words.empty() ? "" : " ") + std::string(word);
    }
  }
  // Plain words share one compgen call, placed ahead of the file and folder calls whatever their
  // order in the list. They stand between single quotes in the script, so a word must not contain
  // one.
  if (!words.empty()) generated.insert(0, " $(compgen -W '" + words + "' -- \"$cur\")");
  return "COMPREPLY=(" + generated.substr(1) + ")";
}

// A bash function name: letters, digits and underscores only.
std::string function_name(std::string_view program) {
  // The leading underscore also keeps the name valid when the program's name starts with a digit.
  // "rs-link" becomes "_rs_link".
  std::string name = "_";
  for (char c : program) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace

std::vector<Option> all_options(const Program& program) {
  std::vector<Option> options(program.options.begin(), program.options.end());
  for (const Option& builtin : kBuiltins) {
    // A program's own row takes the built-in's place and keeps its position in the table; the
    // built-ins that remain come last in every listing.
    if (!names(program.options, builtin.long_name)) options.push_back(builtin);
  }
  return options;
}

CommandLine parse(const Program& program, int argc, const char* const* argv) {
  CommandLine line;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The size test comes before the look at arg[0], so an empty argument is an operand too. Once
    // options have ended, a second "--" is also an operand, as this test precedes the one for
    // "--".
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      line.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    Taken taken = arg[1] == '-' ? take_long(program, argc, argv, &i)
                                : take_letter(program, argc, argv, &i);
    // Checked here, once for both spellings, so "--line=", "--line ''" and an empty glued value
    // all get the same message as a missing value.
    if (taken.option != nullptr && taken.has_value && taken.value.empty() &&
        (taken.option->flags & kNonEmpty) != 0) {
      taken.refused = needs_value(*taken.option);
    }
    // A refusal is tested before the id, so "--help=x" is an error and does not print the help. It
    // also guards the null row of an unknown option.
    if (!taken.refused.empty() || taken.option->id == kHelp || taken.option->id == kVersion) {
      // A fresh result drops the options and operands gathered so far, so the caller sees just the
      // outcome and, for a refusal, its message.
      CommandLine ended;
      if (!taken.refused.empty()) {
        ended.outcome = CommandLine::Outcome::kRefused;
        ended.message = refusal(program, taken.refused);
      } else {
        ended.outcome = taken.option->id == kHelp ? CommandLine::Outcome::kHelp
                                                  : CommandLine::Outcome::kVersion;
      }
      return ended;
    }
    line.options.push_back(Given{taken.option, std::move(taken.typed), taken.value});
  }
  return line;
}

std::string refusal(const Program& program, std::string_view what) {
  return std::string(program.name) + ": " + std::string(what) + " (" + program.name +
         " --help lists the options)";
}

std::string bad_value(const Program& program, const Given& given, std::string_view reason) {
  std::string why(reason);
  if (why.empty()) {
    why = given.option->allowed != nullptr
              ? option_name(*given.option) + " takes " + given.option->allowed
              : option_name(*given.option) + " does not take " + quoted(given.value);
  }
  return refusal(program, "invalid option " + quoted(given.typed) + ": " + why);
}

std::string option_name(const Option& option) {
  if (option.long_name != nullptr) return "--" + std::string(option.long_name);
  // Without a long name the row must have a letter; a 0 would put a null character into the
  // message.
  return std::string("-") + option.letter;
}

std::string option_form(const Option& option) {
  std::string form;
  if (option.letter != 0) {
    form = std::string("-") + option.letter;
    // The value is shown once, after the long name when there is one. A letter alone gives "-Mn"
    // when glued and "-M n" otherwise.
    if (option.long_name == nullptr && option.value_name != nullptr) {
      if ((option.flags & kGlued) == 0) form += " ";
      form += option.value_name;
    }
  }
  if (option.long_name != nullptr) {
    if (!form.empty()) form += ", ";
    form += "--" + std::string(option.long_name);
    if (option.value_name != nullptr) form += " " + std::string(option.value_name);
  }
  return form;
}

std::string option_list(const Program& program) {
  const std::vector<Option> options = all_options(program);
  size_t column = 0;
  for (const Option& o : options) {
    const size_t width = option_form(o).size();
    if (width <= kWidestColumn && width > column) column = width;
  }
  // The 2 is the indent before each form. If the widest counted form is "--station N", 11
  // characters, the help starts after 11 + 2 + 2 = 15.
  column += 2 + kGap;
  std::string list;
  for (const Option& o : options) {
    std::string form = "  " + option_form(o);
    bool first = true;
    for (std::string_view help : lines_of(o.help)) {
      // A form too wide for the column gets a line of its own, and clearing it leaves blanks
      // before the help. With a column of 15, an 11-character form is 13 with its indent, and 13 +
      // 2 just fits.
      if (first && form.size() + kGap > column) {
        list += form + "\n";
        form.clear();
      }
      std::string head = first ? form : std::string();
      // This only pads and never cuts, because a form that reaches here is shorter than the
      // column.
      head.resize(column, ' ');
      list += head + std::string(help) + "\n";
      first = false;
    }
  }
  return list;
}

std::string help_text(const Program& program) {
  return std::string(program.usage) + program.options_heading + option_list(program) +
         program.after;
}

std::string version_text(const Program& program) {
  return std::string(program.name) + " " + RS232C_VERSION + "\n";
}

std::string man_options(const Program& program) {
  std::string out;
  for (const Option& o : all_options(program)) {
    out += ".TP\n";
    if (o.letter != 0) {
      out += "\\fB\\-" + roff(std::string(1, o.letter)) + "\\fR";
      if (o.long_name == nullptr && o.value_name != nullptr) {
        if ((o.flags & kGlued) == 0) out += " ";
        out += "\\fI" + roff(o.value_name) + "\\fR";
      }
    }
    if (o.long_name != nullptr) {
      if (o.letter != 0) out += ", ";
      out += "\\fB\\-\\-" + roff(o.long_name) + "\\fR";
      if (o.value_name != nullptr) out += " \\fI" + roff(o.value_name) + "\\fR";
    }
    out += "\n";
    for (std::string_view help : lines_of(o.help)) {
      // An empty input line would show as vertical space in the page, and leading spaces, removed
      // below, would force a line break. Without both, the help lines flow into one paragraph.
      if (help.empty()) continue;
      const size_t start = help.find_first_not_of(' ');
      out += roff(help.substr(start == std::string_view::npos ? help.size() : start)) + "\n";
    }
  }
  return out;
}

std::string bash_completion(const Program& program) {
  const std::vector<Option> options = all_options(program);
  std::string words;
  std::string values;  // case arms: an option followed by its value
  auto add_word = [&](const std::string& word) {
    if (!words.empty()) words += " ";
    words += word;
  };
  for (const Option& o : options) {
    const bool glued = o.value_name != nullptr && (o.flags & kGlued) != 0;
    // A letter such as '?' would be a pattern to compgen: only letters and digits are offered.
    if (std::isalnum(static_cast<unsigned char>(o.letter))) {
      // A glued value is part of the same shell word, so it is offered joined to the letter:
      // completions "1200 9600" for 'B' give -B1200 and -B9600. A list that starts with a file or
      // folder mark cannot be joined, so the letter is offered alone.
      if (glued && o.completions != nullptr && o.completions[0] != '<') {
        for (std::string_view w : words_of(o.completions)) {
          add_word(std::string("-") + o.letter + std::string(w));
        }
      } else {
        add_word(std::string("-") + o.letter);
      }
    }
    if (o.long_name != nullptr) add_word("--" + std::string(o.long_name));
    // A glued value never follows as a separate word, so the option needs no case arm on the
    // previous word.
    if (o.value_name == nullptr || glued) continue;
    std::string arm;
    if (o.letter != 0) arm = std::string("-") + o.letter;
    if (o.long_name != nullptr) arm += std::string(arm.empty() ? "" : "|") + "--" + o.long_name;
    values += "    " + arm + ")\n";
    if (o.completions != nullptr) {
      values += "      " + compgen_for(o.completions) + "\n";
    }
    // The arm returns even without completions. COMPREPLY is then still empty, so nothing is
    // offered in place of a value, rather than options or operands.
    values += "      return ;;\n";
  }
  const std::string function = function_name(program.name);
  std::string script = "# bash completion for " + std::string(program.name) +
                       ", written from its option table\n" + function + "() {\n" +
                       "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
                       "  local prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                       "  COMPREPLY=()\n";
  // This case must come before the test for a leading '-': after an option that needs a value, a
  // word such as "-5" is that value, not an option.
  if (!values.empty()) script += "  case \"$prev\" in\n" + values + "  esac\n";
  script +=
      "  if [[ \"$cur\" == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W '" +
      words +
      "' -- \"$cur\"))\n"
      "    return\n"
      "  fi\n";
  // The script gets this far only when the current word does not start with '-' and the previous
  // one does not await a value.
  if (program.operand_completions != nullptr) {
    script += "  " + compgen_for(program.operand_completions) + "\n";
  }
  script += "}\ncomplete -F " + function + " " + program.name + "\n";
  return script;
}

int print_help(const Program& program) { return write_all(help_text(program), program) ? 0 : 1; }

int print_version(const Program& program) {
  return write_all(version_text(program), program) ? 0 : 1;
}

}  // namespace cli
