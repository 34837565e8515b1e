// A second link station for in-process tests of the message link. The library runs on the
// recording machine as the local station; the peer is a coroutine that reacts to the local
// station's port writes and answers its port reads, one step per port access, so a whole
// exchange runs deterministically on one thread with a fake clock. The peer follows the
// exchange on its own (serial ENQ/ACK/NAK/SOH/EOT, line-mode bits, its own CRC) and can be
// told to damage blocks, give odd replies or stop halfway.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/testing/recording_machine.h"

namespace link_test {

// A coroutine that yields to the local station and returns a value to its awaiter.
class [[nodiscard]] Task {
 public:
  struct promise_type {
    int value = 0;
    std::exception_ptr error;
    std::coroutine_handle<> continuation = std::noop_coroutine();
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Resume {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          return h.promise().continuation;
        }
        void await_resume() noexcept {}
      };
      return Resume{};
    }
    void return_value(int v) { value = v; }
    void unhandled_exception() { error = std::current_exception(); }
  };

  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (h_) h_.destroy();
    h_ = std::exchange(other.h_, {});
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    h_.promise().continuation = awaiter;
    return h_;
  }
  int await_resume() {
    if (h_.promise().error) std::rethrow_exception(h_.promise().error);
    return h_.promise().value;
  }

  std::coroutine_handle<promise_type> handle() const { return h_; }

 private:
  std::coroutine_handle<promise_type> h_;
};

// One family as the tests open it.
struct Family {
  const char* name;
  int16_t machine;
  int16_t port_index;
  uint8_t vector;
};

inline const Family kPc98{"pc98", 1, 0, 0x0C};
inline const Family kIbmFirst{"ibm_first", 2, 0, 0x0C};
inline const Family kIbmSecond{"j3100_second", 3, 1, 0x0B};

// A message as it travels: the sender byte, the header, the data.
struct Message {
  uint8_t station = 0;
  std::array<uint8_t, 128> header{};
  std::vector<uint8_t> data;
};

// How the peer plays receiver.
struct ReceiveScript {
  int bad_blocks = 0;                // taken as if their CRC were bad: NAK, CAN after 10
  std::optional<uint8_t> reply;      // replaces the answer to a good block
  int stop_after_bytes = -1;         // stops for good after taking this many line bytes
  bool stop_after_reply = false;     // stops for good once its answer to a block is given
};

// How the peer plays sender.
struct SendScript {
  int corrupt_blocks = 0;               // blocks sent with a wrong CRC
  std::optional<uint16_t> length_field; // sent in place of the true length, with that many bytes
  int stop_after_bytes = -1;            // stops for good after putting this many line bytes
  bool stop_after_reply = false;        // stops for good once the block's reply is taken
};

// The peer's account of what happened.
struct PeerLog {
  int enq_answer = -1;           // the local station's serial answer to the peer's ENQ
  std::vector<int> replies;      // line-mode replies the local station gave, in order
  int blocks = 0;                // blocks taken or sent
  std::vector<uint8_t> block;    // the last block taken: station byte, header, data
  bool eot = false;              // the closing EOT arrived
};

// Computes the block CRC independently: CRC-16, polynomial 0x1021, initial value 0, each
// byte taken least significant bit first, result not reflected, no final exclusive-or.
uint16_t reference_crc(const std::vector<uint8_t>& bytes);

class Peer {
 public:
  explicit Peer(record::RecordingMachine& machine) : machine_(machine) {}

  // Starts a script; it runs a step at each port access of the local station.
  void start(Task script);
  bool done() const;
  // Runs the script until it waits for the local station; rethrows what the script threw.
  void step();

  // Wires as the local station drives and reads them.
  bool local_dtr = false;
  bool local_rts = false;
  bool dtr = true;  // the peer's outputs, the local station's DSR/CD and CTS
  bool rts = true;
  bool tx_stuck = false;  // the local transmitter never empties (a line that takes nothing)
  bool stuck_after_write = false;  // tx_stuck from the next serial byte written on
  std::deque<uint8_t> to_local;  // serial bytes on their way to the local station
  std::deque<uint8_t> to_peer;   // serial bytes the local station sent

  PeerLog log;

  // Scripts.
  Task receive(ReceiveScript script);
  Task send(Message message, SendScript script);
  // Plays a station whose own ENQ crosses the local station's: answers it NAK.
  Task cross();
  // Sends ENQ and notes the serial answer, nothing more.
  Task request();
  // Takes `count` line-mode bytes into `out`, or puts `bytes`, in line mode throughout.
  Task line_take(int count, std::vector<int>* out);
  Task line_give(std::vector<uint8_t> bytes);

 private:
  struct Yield {
    Peer* peer;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { peer->current_ = h; }
    void await_resume() const noexcept {}
  };

  Task until(std::function<bool()> condition);
  Task serial_get();
  Task serial_until(uint8_t byte);
  Task line_put(uint8_t byte);
  Task line_get();
  Task hang();
  void drive(bool new_dtr, bool new_rts) {
    dtr = new_dtr;
    rts = new_rts;
  }

  record::RecordingMachine& machine_;
  std::optional<Task> script_;
  std::coroutine_handle<> current_;
  int line_bytes_ = 0;
};

// The local station on the recording machine, wired to a Peer. Port writes reach the peer,
// port reads answer from the peer's outputs and serial bytes, and a received serial byte
// raises the receive interrupt at the next cpu_idle() while interrupts are enabled.
class LinkBench : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens the port of the family under test (9600 baud, 8N1) with `flow` as the flow flag.
  void open(int16_t flow = 0);
  // Raises the receive interrupt for every serial byte waiting, while interrupts are enabled.
  void deliver();
  // Lets the main line poll link_recv_state until the peer's script has ended (or `polls`).
  void settle(int polls = 1000);
  const Family& family() const { return GetParam(); }

  record::RecordingMachine m;
  Peer peer{m};

 private:
  void on_access(const record::Event& event);
  void refresh_inputs();

  bool opened_ = false;
  bool expect_mode_ = false;
  bool dlab_ = false;
  uint64_t accesses_ = 0;
};

// Readable names for the families.
std::string family_name(const ::testing::TestParamInfo<Family>& info);
void PrintTo(const Family& family, std::ostream* os);

}  // namespace link_test
