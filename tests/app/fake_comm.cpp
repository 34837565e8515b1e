// The scripted transport behind the dialogue tests: comm.h's send, receive and wait functions
// over an in-memory line, with the remote unit's echo and scripted replies.
#include "tests/app/fake_comm.h"

#include <cstddef>
#include <utility>

#include "comm/comm.h"

namespace fake_comm {
namespace {

struct Script {
  std::vector<std::string> answers;
  std::size_t next_answer = 0;
  std::string refused;
  std::string sent;
  std::string line;  // what the unit has sent and the dialogue not yet received
  int empty_waits = 0;
};

Script script;

// Waits longer than this many times in a row on an empty line mean a dialogue stuck for good.
constexpr int kStarvedAfter = 100;

void unit_answers(const std::string& command) {
  script.sent += command;
  script.line += command;
  if (script.next_answer < script.answers.size()) {
    script.line += script.answers[script.next_answer++];
  }
}

// Takes the next byte of the line; false when it is empty (a time-out).
bool take(uint8_t* byte) {
  if (script.line.empty()) {
    if (++script.empty_waits > kStarvedAfter) throw Starved{};
    return false;
  }
  script.empty_waits = 0;
  *byte = static_cast<uint8_t>(script.line.front());
  script.line.erase(0, 1);
  return true;
}

}  // namespace

void reset(std::vector<std::string> answers, std::string refused) {
  script = Script{};
  script.answers = std::move(answers);
  script.refused = std::move(refused);
}

const std::string& sent() { return script.sent; }

std::string unread() { return script.line; }

}  // namespace fake_comm

using fake_comm::script;

extern "C" int16_t rs_send_line(const char* text) {
  if (text == script.refused) return RS_TOO_LONG;
  fake_comm::unit_answers(std::string(text) + "\r\n");
  return RS_OK;
}

extern "C" int16_t rs_send_bytes(const uint8_t* buf, int16_t count) {
  std::string bytes(reinterpret_cast<const char*>(buf), count > 0 ? count : 0);
  if (bytes == script.refused) return RS_TOO_LONG;
  fake_comm::unit_answers(bytes);
  return RS_OK;
}

extern "C" int16_t rs_recv_bytes(int16_t wait, int16_t count, uint8_t* buf, int16_t* received,
                                 int16_t) {
  int16_t n = 0;
  while (n < count && fake_comm::take(&buf[n])) n++;
  *received = n;
  return (wait != 0 && n < count) ? RS_TIMEOUT : RS_OK;
}

extern "C" int16_t rs_wait_status(int16_t) {
  uint8_t byte = 0;
  while (fake_comm::take(&byte)) {
    if (byte == '!') return RS_OK;
    if (byte == '%') return RS_UNIT_ERROR;
    if (byte == '?') return RS_CMD_ERROR;
  }
  return RS_TIMEOUT;
}

extern "C" int16_t rs_wait_prompt(int16_t) {
  uint8_t byte = 0;
  while (fake_comm::take(&byte)) {
    if (byte == '>') return RS_OK;
  }
  return RS_TIMEOUT;
}
