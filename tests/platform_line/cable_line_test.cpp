// The cable line with both ends in this process (and a child process for an end that dies):
// the wiring, data both ways, backpressure towards a slow end, an absent or dead end, an end
// already held, taking a dead end again, which files are set up and which refused, a file cut
// or written over under a running end, and the wake of a parked CPU.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/line/inbox.h"
#include "platform/line/lines.h"
#include "tests/e2e/files.h"

namespace {

class CableLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/cable";
  }

  std::unique_ptr<line::Line> open_end(char end, std::string* error = nullptr) {
    std::string ignored;
    return line::open_line("cable:" + path_ + ":" + end, error ? error : &ignored);
  }

  // What has arrived in `inbox` after a poll of `end`.
  static std::string received(line::Line& end, line::LineInbox& inbox) {
    end.poll();
    std::string bytes;
    line::LineInbox::Entry entry{};
    while (inbox.take(&entry)) bytes.push_back(static_cast<char>(entry.byte));
    return bytes;
  }

  e2e::TempDir temp_;
  std::string dir_ = temp_.path();
  std::string path_;
};

struct Wiring {
  line::ModemOutputs outputs;
  line::ModemInputs inputs;
};

TEST_F(CableLineTest, RtsToCtsDtrToDsrAndCdAndDataBothWays) {
  auto a = open_end('A');
  auto b = open_end('B');
  ASSERT_TRUE(a && b);
  line::LineInbox inbox_a;
  line::LineInbox inbox_b;
  a->attach(&inbox_a);
  b->attach(&inbox_b);
  EXPECT_EQ(b->modem_inputs(), line::ModemInputs{}) << "outputs start off";
  const Wiring cases[] = {
      {{.rts = true, .dtr = false}, {.cts = true, .dsr = false, .cd = false, .ri = false}},
      {{.rts = false, .dtr = true}, {.cts = false, .dsr = true, .cd = true, .ri = false}},
      {{.rts = true, .dtr = true}, {.cts = true, .dsr = true, .cd = true, .ri = false}},
      {{.rts = false, .dtr = false}, {}},
  };
  for (const Wiring& c : cases) {
    a->set_modem_outputs(c.outputs);
    EXPECT_EQ(b->modem_inputs(), c.inputs);
    b->poll();
    EXPECT_EQ(line::unpack_modem_inputs(inbox_b.modem_bits()), c.inputs);
    b->set_modem_outputs(c.outputs);
    a->poll();
    EXPECT_EQ(line::unpack_modem_inputs(inbox_a.modem_bits()), c.inputs);
  }
  for (char c : std::string("\x00\xff hello", 8)) ASSERT_TRUE(a->send(static_cast<uint8_t>(c)));
  ASSERT_TRUE(b->send('x'));
  EXPECT_EQ(received(*b, inbox_b), std::string("\x00\xff hello", 8));
  EXPECT_EQ(received(*a, inbox_a), "x");
  a->attach(nullptr);
  b->attach(nullptr);
}

TEST_F(CableLineTest, AFullRingHoldsTheSenderBackAndRoomWakesIt) {
  auto a = open_end('A');
  auto b = open_end('B');
  ASSERT_TRUE(a && b);
  line::LineInbox inbox_b;  // never emptied: it fills, and the ring behind it
  b->attach(&inbox_b);
  size_t accepted = 0;
  while (accepted < 100000 && a->send(static_cast<uint8_t>(accepted))) ++accepted;
  ASSERT_LT(accepted, 100000u) << "a ring that never fills";
  const line::WakeWord wake = a->wake_word();
  ASSERT_TRUE(wake.shared);
  b->poll();  // takes what the inbox holds, making room in the ring
  EXPECT_NE(wake.word->load(), wake.seen) << "the sender is not told of room";
  size_t more = 0;
  while (more < 100000 && a->send(0x55)) ++more;
  EXPECT_EQ(more, line::LineInbox::kCapacity);
  line::LineInbox::Entry entry{};
  for (size_t i = 0; i < line::LineInbox::kCapacity; ++i) {
    ASSERT_TRUE(inbox_b.take(&entry));
    ASSERT_EQ(entry.byte, static_cast<uint8_t>(i)) << "at byte " << i;
  }
  b->attach(nullptr);
}

TEST_F(CableLineTest, AnAbsentEndReadsOffAndWhatIsSentToItIsLost) {
  auto a = open_end('A');
  ASSERT_TRUE(a);
  EXPECT_EQ(a->modem_inputs(), line::ModemInputs{});
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(a->send('z')) << "held back by nobody";
  auto b = open_end('B');
  ASSERT_TRUE(b);
  line::LineInbox inbox_b;
  b->attach(&inbox_b);
  b->set_modem_outputs({.rts = true, .dtr = true});
  EXPECT_EQ(received(*b, inbox_b), "");
  EXPECT_EQ(a->modem_inputs(), (line::ModemInputs{true, true, true, false}));
  b->attach(nullptr);
  b.reset();
  EXPECT_EQ(a->modem_inputs(), line::ModemInputs{}) << "an end that closed";
}

TEST_F(CableLineTest, AnEndAlreadyHeldIsRefusedAndFreeOnceClosed) {
  auto a = open_end('A');
  ASSERT_TRUE(a);
  std::string error;
  EXPECT_EQ(open_end('A', &error), nullptr);
  EXPECT_EQ(error, "line 'cable:" + path_ + ":A': end A is held by another process");
  EXPECT_NE(open_end('B'), nullptr) << "the other end is free";
  a.reset();
  EXPECT_NE(open_end('A'), nullptr);
}

TEST_F(CableLineTest, AnEndWhoseProcessDiedReadsOffAndCanBeTakenAgain) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto a = open_end('A');
    if (!a) _exit(2);
    a->set_modem_outputs({.rts = true, .dtr = true});
    _exit(0);  // no close: the end stays marked present with its outputs on
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto b = open_end('B');
  ASSERT_TRUE(b);
  EXPECT_EQ(b->modem_inputs(), line::ModemInputs{}) << "a dead end's outputs";
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(b->send('z')) << "held back by a dead end";
  std::string error;
  auto a = open_end('A', &error);
  ASSERT_TRUE(a) << error;
  line::LineInbox inbox_a;
  a->attach(&inbox_a);
  EXPECT_EQ(received(*a, inbox_a), "") << "bytes sent to the dead end";
  a->set_modem_outputs({.rts = true, .dtr = false});
  EXPECT_EQ(b->modem_inputs(), (line::ModemInputs{true, false, false, false}));
  ASSERT_TRUE(b->send('k'));
  EXPECT_EQ(received(*a, inbox_a), "k");
  a->attach(nullptr);
}

// A missing or empty file and a cable of an older version are set up; any other file is no
// cable and is left as it was: a user's file named by mistake is never overwritten.
TEST_F(CableLineTest, OnlyAMissingEmptyOrOlderCableFileIsSetUp) {
  auto write = [&](const std::string& bytes) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
  };
  auto header = [](uint32_t magic, uint32_t version) {
    std::string h(12, '\0');
    std::memcpy(h.data(), &magic, 4);
    std::memcpy(h.data() + 4, &version, 4);
    const uint32_t ring = 16384;
    std::memcpy(h.data() + 8, &ring, 4);
    return h;
  };
  const uint32_t kMagic = 0x52534342;
  struct Case {
    const char* name;
    bool exists;
    std::string contents;
    bool set_up;
  };
  const Case cases[] = {
      {"missing", false, "", true},
      {"empty", true, "", true},
      {"an older cable", true, header(kMagic, 1) + std::string(5000, '\x5a'), true},
      {"a user's small file", true, std::string(100, '\x5a'), false},
      {"a user's large file", true, std::string(100 << 10, '\x5a'), false},
      {"a newer cable", true, header(kMagic, 9) + std::string(40000, '\0'), false},
      {"a cable's size, no magic", true, header(0x5a5a5a5a, 2) + std::string(40000, '\0'),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    if (c.exists) write(c.contents);
    std::string error;
    auto a = open_end('A', &error);
    if (!c.set_up) {
      EXPECT_EQ(a, nullptr);
      EXPECT_EQ(error, "line 'cable:" + path_ + ":A': " + path_ + " is not a cable file");
      std::ifstream file(path_, std::ios::binary);
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(file), {}) == c.contents)
          << "the file was changed";
      continue;
    }
    auto b = open_end('B');
    ASSERT_TRUE(a && b) << error;
    EXPECT_EQ(b->modem_inputs(), line::ModemInputs{});
    line::LineInbox inbox_b;
    b->attach(&inbox_b);
    a->set_modem_outputs({.rts = true, .dtr = true});
    ASSERT_TRUE(a->send('q'));
    EXPECT_EQ(received(*b, inbox_b), "q");
    EXPECT_EQ(b->modem_inputs(), (line::ModemInputs{true, true, true, false}));
    b->attach(nullptr);
  }
}

// A file cut while both ends run: the next access past its end (a poll, a byte into the ring)
// or the size at a liveness check makes the line lost, never a SIGBUS.
TEST_F(CableLineTest, ATruncatedFileIsALostLine) {
  struct Case {
    const char* name;
    off_t size;
    size_t bytes_sent;  // by A, whose own inbox is then watched
    int polls;
  };
  // Cut to two pages, the ends' words stand and bytes sent run past the cut.
  for (const Case& c : {Case{"to nothing, at a poll", 0, 0, 2},
                        Case{"in its ring, at a byte sent past the cut", 8192, 9000, 2},
                        Case{"past its header, at the liveness check", 100, 0, 5000}}) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    auto a = open_end('A');
    auto b = open_end('B');
    ASSERT_TRUE(a && b);
    line::LineInbox inbox_a;
    line::LineInbox inbox_b;
    a->attach(&inbox_a);
    b->attach(&inbox_b);
    ASSERT_EQ(truncate(path_.c_str(), c.size), 0);
    line::LineInbox& watched = c.bytes_sent > 0 ? inbox_a : inbox_b;
    line::Line& end = c.bytes_sent > 0 ? *a : *b;
    for (size_t i = 0; i < c.bytes_sent; ++i) a->send('x');
    for (int i = 0; i < c.polls && !watched.lost(); ++i) end.poll();
    EXPECT_TRUE(watched.lost());
    EXPECT_STREQ(watched.lost() ? watched.lost_reason() : "", "the cable file was truncated");
    a->attach(nullptr);
    b->attach(nullptr);
  }
}

// Where the fields of the file lie: the header, then a 128-byte block per end (its word, its
// ring's head, the other ring's tail, its room request).
constexpr off_t kBlockOffset[2] = {64, 192};
constexpr off_t kWord = 0, kHead = 4, kTail = 8, kRoomWanted = 12;

// Another process writing over a running cable: a count beyond the ring, a field out of its
// range, an end's own field changed, random bytes over both blocks. The end whose inbox is
// watched reads no byte of it and reports the damage within a liveness check's polls.
TEST_F(CableLineTest, ACableWrittenOverIsDamaged) {
  const auto add_to = [](uint32_t delta) {
    return [delta](uint32_t value) { return value + delta; };
  };
  const auto set_to = [](uint32_t value) { return [value](uint32_t) { return value; }; };
  struct Case {
    const char* name;
    int end;  // whose block
    off_t field;
    std::function<uint32_t(uint32_t)> change;
  };
  const Case cases[] = {
      {"the other end's head far ahead", 1, kHead, add_to(0x40000000)},
      {"the other end's head one ring and a byte ahead", 1, kHead, add_to(16385)},
      {"the other end's head behind", 1, kHead, add_to(0xFFFFFFFF)},
      {"the other end's tail beyond this end's head", 1, kTail, add_to(0x1000)},
      {"a bit no end sets in the other end's word", 1, kWord, [](uint32_t v) { return v | 0x40; }},
      {"the other end's room request", 1, kRoomWanted, set_to(7)},
      {"this end's own head", 0, kHead, add_to(1)},
      {"this end's own tail", 0, kTail, add_to(3)},
      {"this end's own word", 0, kWord, add_to(0x10000)},
      {"the ring size in the header", -1, 8, set_to(4096)},
  };
  // An end's own fields are looked at in its liveness check; a byte sent before it would
  // write them anew.
  const auto run = [&](const std::function<void(int fd)>& damage, bool sends) {
    std::remove(path_.c_str());
    auto a = open_end('A');
    auto b = open_end('B');
    ASSERT_TRUE(a && b);
    line::LineInbox inbox_a;
    line::LineInbox inbox_b;
    a->attach(&inbox_a);
    b->attach(&inbox_b);
    ASSERT_TRUE(b->send('k'));
    EXPECT_EQ(received(*a, inbox_a), "k");
    const int fd = open(path_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    damage(fd);
    close(fd);
    if (sends) a->send('s');  // as a transfer's sender would
    std::string bytes;
    for (int i = 0; i < 5000 && !inbox_a.lost(); ++i) bytes += received(*a, inbox_a);
    EXPECT_TRUE(inbox_a.lost());
    EXPECT_STREQ(inbox_a.lost() ? inbox_a.lost_reason() : "", "the cable file is damaged");
    EXPECT_EQ(bytes, "") << "bytes read from a damaged cable";
    a->attach(nullptr);
    b->attach(nullptr);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&](int fd) {
      const off_t at = c.end < 0 ? c.field : kBlockOffset[c.end] + c.field;
      uint32_t value = 0;
      ASSERT_EQ(pread(fd, &value, 4, at), 4);
      value = c.change(value);
      ASSERT_EQ(pwrite(fd, &value, 4, at), 4);
    }, c.end != 0);
  }
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("random bytes over both blocks, seed " + std::to_string(seed));
    run([&](int fd) {
      std::string noise(kBlockOffset[1] + 128 - kBlockOffset[0], '\0');
      unsigned state = seed;
      for (char& c : noise) c = static_cast<char>(rand_r(&state));
      ASSERT_EQ(pwrite(fd, noise.data(), noise.size(), kBlockOffset[0]),
                static_cast<ssize_t>(noise.size()));
    }, true);
  }
}

TEST_F(CableLineTest, AParkedEndWakesOnAChangeAndOnAByte) {
  auto a = open_end('A');
  auto b = open_end('B');
  ASSERT_TRUE(a && b);
  for (int round = 0; round < 2; ++round) {
    const line::WakeWord wake = a->wake_word();
    std::thread parked([&] {
      const timespec bound{5, 0};
      while (wake.word->load() == wake.seen) {
        syscall(SYS_futex, wake.word, FUTEX_WAIT, wake.seen, &bound, nullptr, 0);
      }
    });
    usleep(1000);
    if (round == 0) {
      b->set_modem_outputs({.rts = true, .dtr = false});
    } else {
      ASSERT_TRUE(b->send('w'));
    }
    const auto before = std::chrono::steady_clock::now();
    parked.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << round;
  }
}

}  // namespace
