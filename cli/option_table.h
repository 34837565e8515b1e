// One declarative table of a program's options: long and short names, whether each takes a
// value, its value's name, help text and the values allowed. From it come the command-line
// parser, the --help option list, the man page's OPTIONS section, the bash completion and the
// option errors in one wording. --help and --version are built in.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Ids of the built-in options; a program's own ids are its own enum values (0 and up).
inline constexpr int kHelp = -1;
inline constexpr int kVersion = -2;

// How an option is written and what its value may be.
enum OptionFlag : unsigned {
  kAnyCase = 1u << 0,   // the letter in either case (qsample1's letters -m1 and -M1)
  kGlued = 1u << 1,     // the value is the rest of the argument, and may be empty: -M1, -B
  kNonEmpty = 1u << 2,  // an empty value ("--line=") is refused as a missing one
};

// One option. An option has a letter, a long name, or both; one with a value name takes a
// value: "-xVALUE" or "-x VALUE" (only "-xVALUE" when kGlued), "--long VALUE" or
// "--long=VALUE". A letter without a value stands alone: "-X3" is refused, not split.
struct Option {
  int id;                             // the program's code for it, or kHelp / kVersion
  const char* long_name = nullptr;    // "station" for --station
  char letter = 0;                    // 'M' for -M
  const char* value_name = nullptr;   // "N" in "--station N"; nullptr: no value
  const char* help = "";              // its text in --help; '\n' starts a further line
  const char* allowed = nullptr;      // what a bad value is told: "1200, 2400, ..."
  const char* completions = nullptr;  // bash: words of its value, or "<file>", "<directory>"
  unsigned flags = 0;
};

// A program's command line as a whole.
struct Program {
  const char* name;                 // "rslink"
  const char* usage;                // --help's text before the option list (ends with "\n")
  std::span<const Option> options;  // without --help and --version, which are added
  const char* after = "";           // --help's text after the option list
  const char* summary = "";         // the man page's one-line NAME description
  const char* operand_completions = nullptr;   // bash: words of operands, or "<file>"
  const char* options_heading = "Options:\n";  // the line above the option list in --help
};

// One option met on the command line, in order.
struct Given {
  const Option* option;
  std::string typed;       // as typed, for messages: "-M1", "--baud=9600", "--baud 9600"
  std::string_view value;  // its value ("" when it takes none)
};

struct CommandLine {
  enum class Outcome { kRun, kHelp, kVersion, kRefused };
  Outcome outcome = Outcome::kRun;
  std::vector<Given> options;
  std::vector<std::string_view> operands;  // in order; everything after "--" is one
  std::string message;                     // kRefused: the one-line error, without "\n"
};

// Parses argv[1 .. argc-1] over the program's table. Stops at the first --help or --version
// (or an option with their id) and at the first refused argument: an unknown option, a
// missing, empty (kNonEmpty) or unwanted value. A lone "-" is an operand; "--" ends options.
// Long names match exactly. argv is not modified, and must outlive the result.
CommandLine parse(const Program& program, int argc, const char* const* argv);

// The program's table with --help and --version added where it does not name them.
std::vector<Option> all_options(const Program& program);

// "-M1 is given wrong" wording, the one of every program:
//   PROGRAM: WHAT (PROGRAM --help lists the options)
std::string refusal(const Program& program, std::string_view what);
// PROGRAM: invalid option 'TYPED': REASON (...); REASON defaults to "--x takes ALLOWED" from
// the table (or "--x does not take 'VALUE'" when the table has no allowed values).
std::string bad_value(const Program& program, const Given& given, std::string_view reason = {});

// How an option is named in messages: "--station" or "-M".
std::string option_name(const Option& option);
// How it is shown in the option list: "-Mn", "-e, --echo", "--station N".
std::string option_form(const Option& option);

// --help's text: usage, options heading, the option list, after.
std::string help_text(const Program& program);
// The option list alone: each line "  FORM  HELP", the help aligned in one column.
std::string option_list(const Program& program);
// "rslink 2.0.0\n": the program's name and the package's version.
std::string version_text(const Program& program);
// The man page's options, in roff: a .TP paragraph per option.
std::string man_options(const Program& program);
// A bash completion script for the program (a function and its `complete` line).
std::string bash_completion(const Program& program);

// Prints --help or --version to standard output; 0, or 1 after a message when standard
// output cannot be written.
int print_help(const Program& program);
int print_version(const Program& program);

}  // namespace cli
