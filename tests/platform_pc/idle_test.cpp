// The idle CPU on the fake clock: a program that plainly polls sleeps until the next event,
// and virtual time jumps to it; it never sleeps with a byte waiting, nor while a handler is in
// service, nor while the program works; a far end on its own thread wakes it at once; and a
// line without a thread (read on the CPU thread) wakes it through its own futex word.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pc_fixture.h"
#include "platform/pc/idle.h"
#include "platform/testing/line_pair.h"
#include "platform/testing/null_console.h"

namespace pc_test {
namespace {

constexpr uint16_t kLsr = kCom1 + 5;
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrThre = 0x20;
constexpr int kPollBound = 1000;  // far more polls than any sleeping loop needs

int callbacks = 0;
void count_callback() { ++callbacks; }

// Polls LSR until data is ready or `kPollBound` polls; the number of polls.
int poll_for_data(pc::Pc& machine) {
  int polls = 0;
  while (polls < kPollBound && !(machine.port_in(kLsr) & kLsrDataReady)) ++polls;
  return polls;
}

TEST_F(PcTest, PollingSleepsUntilTheTimerBiosDeadline) {
  callbacks = 0;
  machine->bios_timer_interval(100, count_callback);  // 1 s
  int polls = 0;
  while (callbacks == 0 && polls < kPollBound) {
    in(kUsartControl);
    ++polls;
  }
  EXPECT_EQ(callbacks, 1);
  EXPECT_LT(polls, 50) << "the CPU slept until the deadline instead of spinning";
  EXPECT_EQ(time.jumps(), 1);
  EXPECT_EQ(time.now_us(), 1000000u);
}

TEST_F(PcTest, ClockPollingSleepsToTheNextSecond) {
  const uint32_t start = machine->clock_seconds();
  int polls = 0;
  while (machine->clock_seconds() == start && polls < kPollBound) ++polls;
  EXPECT_LT(polls, 50);
  EXPECT_EQ(time.now_us(), 1000000u) << "woken exactly at the next calendar second";
}

// A wait on a byte under a second timer polls the line and the clock in turn. Whichever of
// the two polls the CPU sleeps in, the program reads the new second once it has come: a sleep
// taken in the clock read returns the second read before it, so the line poll after it must
// not sleep on to the second after.
TEST_F(PcTest, ByteWaitUnderASecondTimerSeesTheNextSecondWhereverItSleeps) {
  for (const int leading_line_polls : {0, 1}) {
    SCOPED_TRACE(leading_line_polls);
    time.restart(1000);
    for (int i = 0; i < leading_line_polls; ++i) in(kLsr);
    const uint32_t start = machine->clock_seconds();
    uint32_t seen = start;
    int polls = 0;
    while (polls < kPollBound && !(in(kLsr) & kLsrDataReady)) {
      seen = machine->clock_seconds();
      if (seen != start) break;
      ++polls;
    }
    EXPECT_EQ(seen, start + 1);
    EXPECT_EQ(time.now_us(), 1000000u) << "the new second was seen when it came";
  }
}

TEST_F(PcTest, WorkIsNeverPutToSleep) {
  callbacks = 0;
  machine->bios_timer_interval(100, count_callback);
  for (int i = 0; i < 200; ++i) {
    in(kLsr);
    out(kCom1 + 7, static_cast<uint8_t>(i));  // a write between the reads: the program works
  }
  machine->mask_interrupts();
  machine->unmask_interrupts();  // taking a byte from a ring: work too
  for (int i = 0; i < 200; ++i) {
    in(kLsr);
    machine->mask_interrupts();
    machine->unmask_interrupts();
  }
  EXPECT_EQ(time.jumps(), 0);
  EXPECT_EQ(callbacks, 0);
}

// The program's own key poll is the moment a byte lands in the inbox (as from another
// thread): the CPU must see it before it sleeps, or it would sleep to the 1 s deadline. Each
// round lets the byte land on a later poll, past the point where polling turns into sleeping.
class ByteOnPollConsole final : public pc::Console {
 public:
  ByteOnPollConsole(ScriptedWire** wire, int land_on) : wire_(wire), land_on_(land_on) {}
  bool key_ready() override {
    if (++polls == land_on_) (*wire_)->put('Z');
    return false;
  }
  uint8_t read_key() override { return 0; }
  void put_byte(uint8_t) override {}
  void raw_begin() override {}
  void raw_end() override {}
  int polls = 0;

 private:
  ScriptedWire** wire_;
  int land_on_;
};

TEST_F(PcTest, NeverSleepsWithAByteWaiting) {
  for (int land_on = 1; land_on <= 3 * pc::IdlePolicy::kPollsBeforeSleep; ++land_on) {
    SCOPED_TRACE(land_on);
    ByteOnPollConsole console(&wire, land_on);
    make_pc(600u * 1024u, 0x00, &console);
    program_uart(kCom1, 12, 0x03);
    machine->bios_timer_interval(100, count_callback);
    while (console.polls < land_on - 1) machine->console_key_ready();
    const int jumps = time.jumps();
    machine->console_key_ready();
    EXPECT_EQ(time.jumps(), jumps) << "slept with a byte in the inbox";
    EXPECT_TRUE(in(kLsr) & kLsrDataReady);
    EXPECT_EQ(in(kCom1), 'Z');
    machine.reset();
  }
}

void poll_in_handler() {
  // A handler's wait (the link's line mode): it spins up to its bound, never sleeps.
  for (int i = 0; i < 100; ++i) PcTest::current->port_in(kLsr);
  PcTest::current->port_out(kIbmPicCommand, kEoi);
}

TEST_F(PcTest, NeverSleepsWhileAHandlerIsInService) {
  program_uart(kCom1, 12, 0x03);
  machine->vector_set(0x0C, poll_in_handler);
  out(kIbmPicMask, in(kIbmPicMask) & ~0x10);
  machine->bios_timer_interval(100, count_callback);
  wire->put('A');
  in(kLsr);
  EXPECT_EQ(time.jumps(), 0);
}

int bytes_taken = 0;
void take_byte() {
  PcTest::current->port_in(kCom1);
  ++bytes_taken;
  PcTest::current->port_out(kIbmPicCommand, kEoi);
}

// A program that waits in cpu_idle() for its receive interrupt (the link's state queries): a
// byte that reaches the controller at the start of a poll that would sleep raises the
// interrupt, which is taken as the call returns, with no sleep before it.
TEST_F(PcTest, AnInterruptRaisedAtTheStartOfAPollIsTakenWithoutASleep) {
  bytes_taken = 0;
  program_uart(kCom1, 12, 0x03);
  machine->vector_set(0x0C, take_byte);
  out(kCom1 + 1, 0x01);  // IER: received data
  out(kCom1 + 4, 0x08);  // MCR: OUT2
  out(kIbmPicMask, in(kIbmPicMask) & ~0x10);
  for (int i = 0; i < 2 * pc::IdlePolicy::kPollsBeforeSleep; ++i) machine->idle();
  const uint64_t sleeps = machine->sleeps();
  ASSERT_GT(sleeps, 0u) << "the polls never turned into sleeping";
  wire->put('Z');
  machine->idle();
  EXPECT_EQ(bytes_taken, 1);
  EXPECT_EQ(machine->sleeps(), sleeps) << "slept with the interrupt pending";
}

// A screen that cannot take a byte (standard output a full pipe): the far end sends while
// the program's write waits. The write must take the receive interrupts meanwhile, as a DOS
// write does; this screen frees up only once the handler has taken the byte, bounded.
class FullScreenConsole final : public pc::Console {
 public:
  explicit FullScreenConsole(ScriptedWire** wire) : wire_(wire) {}
  bool key_ready() override { return false; }
  uint8_t read_key() override { return 0; }
  void put_byte(uint8_t byte) override { shown.push_back(byte); }
  bool try_put_byte(uint8_t byte) override {
    if (bytes_taken == 0 && waits < kPollBound) return false;
    put_byte(byte);
    return true;
  }
  void await_room(int) override {
    if (waits++ == 0) (*wire_)->put('W');
  }
  void raw_begin() override {}
  void raw_end() override {}
  std::string shown;
  int waits = 0;

 private:
  ScriptedWire** wire_;
};

TEST_F(PcTest, AWriteToAFullScreenTakesInterruptsWhileItWaits) {
  FullScreenConsole console(&wire);
  make_pc(600u * 1024u, 0x00, &console);
  bytes_taken = 0;
  program_uart(kCom1, 12, 0x03);
  machine->vector_set(0x0C, take_byte);
  out(kCom1 + 1, 0x01);  // IER: received data
  out(kCom1 + 4, 0x08);  // MCR: OUT2
  out(kIbmPicMask, in(kIbmPicMask) & ~0x10);
  machine->console_put_byte('s');
  EXPECT_EQ(bytes_taken, 1);
  EXPECT_LT(console.waits, 5) << "the byte was taken only once the write was done";
  EXPECT_EQ(console.shown, "s");
}

TEST_F(PcTest, RefusedByteKeepsTheTransmitterBusyUntilTheLineTakesIt) {
  program_uart(kCom1, 12, 0x03);
  wire->refuse_sends = true;
  out(kCom1, 'Q');
  EXPECT_EQ(in(kLsr) & (kLsrThre | 0x40), 0) << "THRE and TEMT clear while the byte waits";
  EXPECT_TRUE(wire->sent.empty());
  wire->take_sends_again();
  EXPECT_EQ(in(kLsr) & kLsrThre, kLsrThre);
  EXPECT_EQ(wire->sent, std::vector<uint8_t>{'Q'});

  program_usart(16, 0x4E);
  wire->refuse_sends = true;
  out(kUsartData, 'R');
  EXPECT_EQ(in(kUsartControl) & 0x05, 0) << "TxRDY and TxEMPTY clear while the byte waits";
  wire->take_sends_again();
  EXPECT_EQ(in(kUsartControl) & 0x05, 0x05);
  EXPECT_EQ(wire->sent, (std::vector<uint8_t>{'Q', 'R'}));
}

// A far end on its own thread, nothing armed: only its wake can end the sleep. The far end
// sends once the CPU has gone to sleep on the host (or after a bounded wait for that).
class FarEndThreadTest : public ::testing::Test {
 protected:
  void make(std::unique_ptr<line::Line> wire) {
    pc::Config config;
    config.line = std::move(wire);
    config.time = &time;
    config.console = &console;
    machine = std::make_unique<pc::Pc>(std::move(config));
    time.expect_other_threads(true);
    machine->port_out(kCom1 + 3, 0x80);
    machine->port_out(kCom1, 12);
    machine->port_out(kCom1 + 1, 0);
    machine->port_out(kCom1 + 3, 0x03);
  }
  void after_cpu_sleeps(int waits_before) {
    for (int i = 0; i < 4000 && time.host_waits() <= waits_before; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  pc::NullConsole console;
  pc::FakeTime time;
  std::unique_ptr<pc::Pc> machine;
};

TEST_F(FarEndThreadTest, ByteFromTheFarEndWakesTheSleepingCpu) {
  line::LinePair pair = line::make_line_pair();
  std::unique_ptr<line::PairEnd> far = std::move(pair.b);
  make(std::move(pair.a));
  for (int round = 0; round < 20; ++round) {
    const int waits = time.host_waits();
    std::thread far_end([&] {
      after_cpu_sleeps(waits);
      far->put("x");
    });
    poll_for_data(*machine);
    far_end.join();
    EXPECT_EQ(machine->port_in(kCom1), 'x');
    if (time.stalls() > 0) break;
  }
  EXPECT_EQ(time.stalls(), 0) << "a sleep ended only by its real-time bound: the wake was lost";
  EXPECT_GT(time.host_waits(), 0);
}

// For the sanitizers above all: the CPU and a far end that never stops, together, and the
// machine destroyed while it sends.
TEST_F(FarEndThreadTest, MachineGoesWhileTheFarEndKeepsSending) {
  line::LinePair pair = line::make_line_pair();
  std::unique_ptr<line::PairEnd> far = std::move(pair.b);
  make(std::move(pair.a));
  std::atomic<bool> stop{false};
  std::thread far_end([&] {
    while (!stop.load()) far->put("y");
  });
  int arrived = 0;
  for (int i = 0; i < 100 || arrived == 0; ++i) {
    if (machine->port_in(kCom1 + 5) & 0x01) arrived += machine->port_in(kCom1) == 'y';
  }
  EXPECT_GT(arrived, 0);
  machine.reset();  // detaches the line first: the far end never reaches a destroyed inbox
  stop.store(true);
  far_end.join();
}

// A line with no thread, as a cable over shared memory is: its far end (another process
// there, a thread here) publishes a byte and bumps a futex word in one store each; the machine
// reads the byte on the CPU thread at every platform call and sleeps on the word too.
class ThreadlessLine final : public line::Line {
 public:
  void attach(line::LineInbox* inbox) override {
    inbox_ = inbox;
    if (inbox_) inbox_->set_modem_inputs({true, true, true, false});
  }
  bool send(uint8_t) override { return true; }
  line::SetResult set_format(const line::Format&) override { return line::SetResult::kOk; }
  line::SetResult set_modem_outputs(line::ModemOutputs) override { return line::SetResult::kOk; }
  line::SetResult set_break(bool) override { return line::SetResult::kUnsupported; }
  line::ModemInputs modem_inputs() const override { return {true, true, true, false}; }
  std::string name() const override { return "threadless"; }
  line::Delivery delivery() const override { return line::Delivery::kCpuThread; }
  void poll() override {
    const uint32_t byte = published_.exchange(0);
    if (byte != 0 && inbox_) inbox_->offer(static_cast<uint8_t>(byte), 0);
  }
  line::WakeWord wake_word() const override { return {&word_, word_.load(), true}; }

  // The far end: one store of the byte, one of the word, a shared futex wake.
  void far_send(uint8_t byte) {
    published_.store(0x100u | byte);
    word_.fetch_add(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }

 private:
  line::LineInbox* inbox_ = nullptr;
  std::atomic<uint32_t> published_{0};
  std::atomic<uint32_t> word_{0};
};

TEST_F(FarEndThreadTest, ThreadlessLineIsReadOnTheCpuThreadAndWakesItThroughItsWord) {
  auto owned = std::make_unique<ThreadlessLine>();
  ThreadlessLine* cable = owned.get();
  make(std::move(owned));
  for (int round = 0; round < 20; ++round) {
    const int waits = time.host_waits();
    std::thread far_end([&] {
      after_cpu_sleeps(waits);
      cable->far_send(static_cast<uint8_t>('a' + round));
    });
    poll_for_data(*machine);
    far_end.join();
    EXPECT_EQ(machine->port_in(kCom1), 'a' + round);
    if (time.stalls() > 0) break;
  }
  EXPECT_EQ(time.stalls(), 0) << "the line's word did not wake the CPU";
  EXPECT_GT(time.host_waits(), 0);
}

}  // namespace
}  // namespace pc_test
