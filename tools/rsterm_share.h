// The line shared with other programs (--socket unix:PATH or tcp:PORT on the loopback): every
// client reads what the line receives and may write to it, beside the screen and the log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/fd.h"

namespace rsterm {

class LineShare {
 public:
  LineShare() = default;
  ~LineShare();
  LineShare(const LineShare&) = delete;
  LineShare& operator=(const LineShare&) = delete;

  // Listens on "unix:PATH" (a socket file made at PATH; an existing socket file is replaced,
  // any other file refused) or "tcp:PORT" (127.0.0.1). False with `error`.
  bool listen(const std::string& address, std::string* error);
  bool listening() const { return listener_.valid(); }

  // A byte received on the line, for every client.
  void received(uint8_t byte);
  // One pass: clients taken in and their ends seen, what they wrote appended to `to_line`,
  // what waits for them written as they take it. True when anything moved. `notes` gets a
  // line for each client that came, went or fell behind (closed once kBehindLimit bytes wait
  // for it).
  bool pass(std::string* to_line, std::vector<std::string>* notes);

  // Bytes that may wait for one client before it is closed: a client never holds the line.
  static constexpr size_t kBehindLimit = 1u << 20;

 private:
  struct Client {
    host::UniqueFd fd;
    std::string name;
    std::string waiting;  // for the client, not yet written
  };

  host::UniqueFd listener_;
  std::string unix_path_;  // removed at the end
  std::vector<std::unique_ptr<Client>> clients_;
  std::string address_;
};

}  // namespace rsterm
