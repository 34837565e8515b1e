// Tolerant parser of the line trace for the end-to-end tests.
#include "tests/e2e/trace.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

// Gives 0 to 15, or -1 for anything else. The cast to unsigned char matters because toupper is
// undefined for negative values other than EOF.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The position just behind a whole field "TX" or "RX", and which one; npos when none.
size_t find_direction(const std::string& line, bool* is_tx) {
  for (size_t i = 0; i + 1 < line.size(); i++) {
    // The field must stand alone: "TX" and "TX:" match, "CTX" and "TXD" do not.
    bool starts = i == 0 || is_space(line[i - 1]);
    bool ends = i + 2 == line.size() || is_space(line[i + 2]) || line[i + 2] == ':';
    if (!starts || !ends || line[i + 1] != 'X') continue;
    if (line[i] == 'T' || line[i] == 'R') {
      *is_tx = line[i] == 'T';
      size_t after = i + 2;
      if (after < line.size() && line[after] == ':') after++;
      return after;
    }
  }
  return std::string::npos;
}

void take_bytes(const std::string& line, size_t pos, std::string& into) {
  while (pos < line.size() && is_space(line[pos])) pos++;
  // Hex digits that end in a colon are an offset: "0000: 41 42" starts at 41. Without the colon
  // pos stays put and the digits count as data.
  size_t field_end = pos;
  while (field_end < line.size() && hex_value(line[field_end]) >= 0) field_end++;
  if (field_end < line.size() && line[field_end] == ':') {  // an offset field
    pos = field_end + 1;
    while (pos < line.size() && is_space(line[pos])) pos++;
  }
  while (pos + 2 <= line.size()) {
    int high = hex_value(line[pos]);
    int low = hex_value(line[pos + 1]);
    // A pair must fill its field, so "414" ends the bytes instead of giving 41.
    bool field_ends = pos + 2 == line.size() || is_space(line[pos + 2]);
    if (high < 0 || low < 0 || !field_ends) return;
    into.push_back(static_cast<char>(high * 16 + low));
    pos += 2;
    if (pos == line.size()) return;
    // In "41 42  AB" the double space stops the loop; otherwise the text AB would be taken as a
    // byte.
    if (pos + 1 < line.size() && is_space(line[pos + 1])) return;  // a printable column follows
    pos++;
  }
}

}  // namespace

TracedBytes parse_trace(const std::string& text) {
  TracedBytes bytes;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // getline removes only the newline, so a CR would otherwise spoil the last pair.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool is_tx = false;
    size_t pos = find_direction(line, &is_tx);
    if (pos != std::string::npos) take_bytes(line, pos, is_tx ? bytes.tx : bytes.rx);
  }
  return bytes;
}

TracedBytes read_trace(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  // For an unreadable file nothing is inserted, so an empty text is parsed.
  text << file.rdbuf();
  return parse_trace(text.str());
}

}  // namespace e2e
