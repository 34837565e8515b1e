// A scripted command transport for the dialogue tests: it stands in for comm's functions,
// records every byte sent, and answers each command with its echo and the next scripted reply.
#pragma once

#include <string>
#include <vector>

namespace fake_comm {

// Thrown when the dialogue waits on a line with nothing left to receive, so that a dialogue
// that would wait without end fails its test instead of hanging it.
struct Starved {};

// Starts a new script: `answers[i]` is sent after the echo of the i-th command. A command
// whose text equals `refused` is refused by the send (RS_TOO_LONG), as an over-long line is.
void reset(std::vector<std::string> answers, std::string refused = "");

// Every byte the dialogue sent, in order.
const std::string& sent();

// Bytes scripted but not yet received by the dialogue.
std::string unread();

}  // namespace fake_comm
