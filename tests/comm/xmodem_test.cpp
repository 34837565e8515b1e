// XMODEM and YMODEM against scripted far ends on the fake clock: a receiver that takes what
// rs_xmodem_send puts on the wire, and a sender that answers rs_xmodem_recv's requests, both
// replying a tick after each flush. The blocks and fill, the check the receiver asks for, the
// fall-back to the checksum, block 0, repeats, damage, cancels and time-outs.
#include <cstring>
#include <string>
#include <vector>

#include "comm/xmodem.h"
#include "serial/ascii.h"
#include "tests/comm/doubles.h"
#include "tests/comm/frames.h"

namespace commtest {
namespace {

constexpr char kStx = ASCII_STX;
constexpr char kCan = ASCII_CAN;
constexpr char kSub = ASCII_SUB;

// The CRC-16 of XMODEM, written here bit by bit from its definition.
uint16_t crc16(const std::string& data) {
  // The polynomial is 0x1021, taken top bit first, with a start value of 0 and no final XOR.
  // Frames built here get their check from this function and not from rs_xmodem_crc, so an error
  // in the code under test cannot cancel itself out.
  uint16_t crc = 0;
  for (char c : data) {
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(c) << 8);
    // The shift is done in int and cut back to 16 bits on assignment, which drops the bit just
    // tested: 0x8000 becomes 0x10000 ^ 0x1021 and is stored as 0x1021.
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
  }
  return crc;
}

// A whole frame: start byte by size, number, complement, the data filled to the size, check.
std::string xframe(uint8_t number, const std::string& data, size_t size, bool crc,
                   char fill = kSub) {
  // Only a size of exactly 1024 gets STX; any other size is announced with SOH, which a receiver
  // reads as 128 data bytes, so callers pass 128 or 1024.
  std::string f(1, size == 1024 ? kStx : kSoh);
  f += static_cast<char>(number);
  f += static_cast<char>(255 - number);
  // The data must not be longer than `size`, or the unsigned subtraction wraps to a huge fill
  // length. The check below covers this filled field, not the three header bytes.
  const std::string field = data + std::string(size - data.size(), fill);
  f += field;
  if (crc) {
    const uint16_t c = crc16(field);
    f += static_cast<char>(c >> 8);
    f += static_cast<char>(c & 0xFF);
  } else {
    uint8_t sum = 0;
    for (char c : field) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    f += static_cast<char>(sum);
  }
  return f;
}

// The arrival time is taken from the fake clock at the moment of the call, so an answer lands
// after the flush that provoked it. Call it from a far_end handler, not ahead of time; opening
// bytes are queued with arrive(0, ...) instead.
void reply(const std::string& bytes) { world().driver.arrive(world().ticks() + 1, bytes); }

// The receiving far end: reassembles the frames it is sent and answers each.
struct FarReceiver {
  bool crc = true;
  bool ymodem = false;
  // Frames are counted as received, repeats included, so the repeat of a refused frame has the
  // next index and is accepted.
  int nak_frame = -1;  // the frame (counted from 0) answered NAK the first time
  std::vector<std::string> frames;
  // Holds accepted frames only, while `frames` also keeps the refused one; comparing the two shows
  // what was sent again.
  std::vector<uint8_t> numbers;
  std::string data;  // the data fields of the file's blocks, fill included
  int eots = 0;
  int cans = 0;
  std::string pending;

  void take(const std::string& bytes) {
    // Bytes are collected until a whole unit is there, so the result does not depend on how the
    // sender divides its output into flushes. Control bytes are looked for only at the start of a
    // unit; an 0x04 or 0x18 inside a frame is removed with that frame.
    pending += bytes;
    while (!pending.empty()) {
      const char c = pending[0];
      if (c == kEot) {
        pending.erase(0, 1);
        ++eots;
        // The first EOT is always refused, so a sender must repeat it to finish. The second is
        // acknowledged, and for YMODEM the added 'C' asks for the next block 0, which here is the
        // empty one that ends the batch.
        if (eots == 1) {
          reply(std::string(1, kNak));
        } else {
          reply(ymodem ? std::string{kAck, 'C'} : std::string(1, kAck));
        }
        continue;
      }
      if (c == kCan) {
        ++cans;
        pending.erase(0, 1);
        continue;
      }
      const size_t size = c == kStx ? 1024 : 128;
      // The check's length is not visible in the frame, so `crc` has to match the request the test
      // queued: a 128-byte block takes 133 bytes with the CRC and 132 with the checksum. A wrong
      // setting would shift every later frame boundary.
      const size_t length = 3 + size + (crc ? 2 : 1);
      if (pending.size() < length) return;
      const std::string f = pending.substr(0, length);
      pending.erase(0, length);
      const int index = static_cast<int>(frames.size());
      frames.push_back(f);
      // The refused frame is kept in `frames` but its number and data are not recorded, so the
      // file's data is not doubled when the repeat arrives.
      if (index == nak_frame) {
        nak_frame = -1;
        reply(std::string(1, kNak));
        continue;
      }
      const uint8_t number = static_cast<uint8_t>(f[1]);
      numbers.push_back(number);
      // Block 0 is known by its number alone, which holds while a YMODEM file has fewer than 256
      // blocks, before the number wraps round to 0.
      const bool block_zero = ymodem && number == 0;
      if (!block_zero) data += f.substr(3, size);
      // A block 0 with a file name is answered with ACK and then 'C' to start the data. One whose
      // name is empty ends the batch and gets the ACK alone.
      reply(block_zero && f[3] != '\0' ? std::string{kAck, 'C'} : std::string(1, kAck));
    }
  }
};

// The sending far end: a list of frames (EOT as the string "\x04"), the next sent on ACK and
// the last again on NAK; `wait_c_after` lists the frames after whose ACK it waits for 'C'.
struct FarSender {
  std::vector<std::string> units;
  std::vector<size_t> wait_c_after;
  // Index of the unit now on the wire. It moves on only at an ACK, so a NAK sends the same unit
  // again.
  size_t at = 0;
  bool started = false;
  bool waiting_c = false;
  int naks = 0;
  std::string requests;  // every byte the receiver sent

  void take(const std::string& bytes) {
    for (char b : bytes) {
      requests += b;
      // Bytes are still recorded in `requests` after the last unit has been acknowledged; they
      // just get no answer.
      if (at >= units.size()) continue;
      if (!started || waiting_c) {
        // The opening may be 'C' or NAK, but a pause between YMODEM units ends only on 'C'.
        // Outside these two states a 'C' is ignored.
        if (b == 'C' || (!started && b == kNak)) {
          started = true;
          waiting_c = false;
          reply(units[at]);
        }
        continue;
      }
      if (b == kNak) {
        ++naks;
        reply(units[at]);
      } else if (b == kAck) {
        // Compared before `at` moves on, so `wait_c_after` names the unit just acknowledged, not
        // the one held back.
        for (size_t w : wait_c_after) waiting_c = waiting_c || w == at;
        ++at;
        if (at < units.size() && !waiting_c) reply(units[at]);
      }
    }
  }
};

class XmodemTest : public TransportTest {};

TEST_F(XmodemTest, CrcOfTheCheckString) {
  // 0x31C3 is the well-known check value of this CRC over the digits 1 to 9, which ties the
  // routine to the standard independently of crc16 above.
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(rs_xmodem_crc(0, text, 9), 0x31C3);
}

TEST_F(XmodemTest, SenderBlocksFillAndCheckFollowTheReceiversRequest) {
  struct Case {
    int16_t protocol;
    char request;
    size_t size;
    std::vector<size_t> block_sizes;
  };
  // A tail of 128 bytes or fewer goes in a short block: 1025 is 1024 + 1, giving {1024, 128},
  // while 1153 is 1024 + 129, giving two blocks of 1024. An empty file has no data blocks, only
  // the EOT.
  const Case cases[] = {
      {RS_XMODEM, 'C', 0, {}},
      {RS_XMODEM, kNak, 1, {128}},
      {RS_XMODEM, 'C', 129, {128, 128}},
      {RS_XMODEM_1K, 'C', 1025, {1024, 128}},
      {RS_XMODEM_1K, kNak, 1024, {1024}},
      {RS_XMODEM_1K, 'C', 1153, {1024, 1024}},
      {RS_YMODEM, 'C', 128, {128}},
      {RS_YMODEM, 'C', 2049, {1024, 1024, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("protocol " + std::to_string(c.protocol) + " size " + std::to_string(c.size));
    w.reset();
    FarReceiver far;
    far.crc = c.request == 'C';
    far.ymodem = c.protocol == RS_YMODEM;
    w.driver.far_end = [&far](const std::string& b) { far.take(b); };
    // FarReceiver only answers what it is sent, so the request that opens the transfer has to be
    // waiting beforehand.
    w.driver.arrive(0, std::string(1, c.request));
    const std::string file = pattern(c.size);
    TempFile stream(file);
    XmodemFile info{};
    std::strcpy(info.name, "data.bin");
    info.size = static_cast<int32_t>(c.size);
    info.mtime = 0x12345678;
    ASSERT_EQ(rs_xmodem_send(c.protocol, stream.get(), &info, nullptr, 10), RS_OK);

    size_t total = 0;
    for (size_t s : c.block_sizes) total += s;
    // Block 0 is not part of far.data. For 1153 bytes the blocks total 2048, so 895 SUB bytes must
    // follow the file.
    EXPECT_EQ(far.data, file + std::string(total - c.size, kSub));
    std::vector<size_t> sizes;
    std::vector<uint8_t> numbers;
    for (const std::string& f : far.frames) {
      // Skips both YMODEM blocks numbered 0, the one with the file's name and the empty one at the
      // end.
      if (far.ymodem && static_cast<uint8_t>(f[1]) == 0) continue;
      sizes.push_back(f[0] == kStx ? 1024 : 128);
    }
    EXPECT_EQ(sizes, c.block_sizes);
    EXPECT_EQ(far.eots, 2) << "EOT again after its NAK";
    if (far.ymodem) {
      ASSERT_GE(far.frames.size(), 2u);
      const std::string zero = far.frames.front().substr(3, 128);
      EXPECT_EQ(zero.substr(0, 9), std::string("data.bin\0", 9));
      // Block 0 carries the size in decimal and the time in octal: 0x12345678 is 2215053170 in
      // octal. Reading from offset 9 as a C string stops at the NUL fill after them.
      EXPECT_EQ(std::string(zero.c_str() + 9), std::to_string(c.size) + " 2215053170");
      EXPECT_EQ(far.frames.back(), xframe(0, "", 128, true, '\0')) << "the batch's end";
    }
  }
}

TEST_F(XmodemTest, SenderSendsANakedBlockAgainAndStopsOnCancelOrSilence) {
  FarReceiver far;
  far.nak_frame = 1;
  w.driver.far_end = [&far](const std::string& b) { far.take(b); };
  w.driver.arrive(0, "C");
  TempFile stream(pattern(300));
  EXPECT_EQ(rs_xmodem_send(RS_XMODEM, stream.get(), nullptr, nullptr, 10), RS_OK);
  // 300 bytes make three blocks. The second is refused once, so four frames are received but three
  // numbers accepted.
  EXPECT_EQ(far.numbers, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(far.frames.size(), 4u);
  EXPECT_EQ(far.frames[1], far.frames[2]);

  w.reset();
  w.driver.arrive(0, "C");
  w.driver.far_end = [](const std::string&) { reply(std::string{kCan, kCan}); };
  TempFile cancelled(pattern(300));
  EXPECT_EQ(rs_xmodem_send(RS_XMODEM, cancelled.get(), nullptr, nullptr, 10), RS_CANCELLED);

  w.reset();
  w.driver.arrive(0, "C");
  size_t eots = 0;
  w.driver.far_end = [&eots](const std::string& b) {
    // Data blocks are acknowledged and the EOT is only counted, which leaves the sender waiting at
    // the very last step.
    if (b == std::string(1, kEot)) ++eots;
    else reply(std::string(1, kAck));
  };
  TempFile unanswered(pattern(200));
  EXPECT_EQ(rs_xmodem_send(RS_XMODEM, unanswered.get(), nullptr, nullptr, 3),
            RS_END_UNANSWERED);
  EXPECT_EQ(eots, 1u) << "a silent line after EOT is waited for once";

  w.reset();
  const uint64_t start = w.ticks();
  TempFile unheard(pattern(300));
  EXPECT_EQ(rs_xmodem_send(RS_XMODEM, unheard.get(), nullptr, nullptr, 3), RS_TIMEOUT);
  EXPECT_GE(w.seconds_since(start), 3.0);
  // Time-outs count whole clock seconds, so 3 ends between 3 and 4 s after the start; the extra
  // 0.1 s leaves room for the ticks that clock reads cost.
  EXPECT_LE(w.seconds_since(start), 4.1);
  EXPECT_EQ(w.driver.sent, "") << "nothing sent without a request";
}

// The frames of `file` as a sender sends them: blocks of `block` (a tail of 128 or fewer in
// a short block), then EOT.
std::vector<std::string> units_of(const std::string& file, size_t block, bool crc) {
  std::vector<std::string> units;
  uint8_t number = 1;
  // The number is a uint8_t and wraps from 255 to 0, as block numbers on the wire do. An empty
  // file skips the loop and yields the EOT alone.
  for (size_t at = 0; at < file.size(); at += block, ++number) {
    const std::string part = file.substr(at, block);
    units.push_back(xframe(number, part, part.size() <= 128 ? 128 : block, crc));
  }
  units.push_back(std::string(1, kEot));
  return units;
}

TEST_F(XmodemTest, ReceiverAsksForCrcThenFallsBackToTheChecksum) {
  const std::string file = pattern(200);
  FarSender far;
  far.units = units_of(file, 128, false);
  // A sender that knows only the checksum ignores 'C' and waits for NAK.
  w.driver.far_end = [&far](const std::string& b) {
    std::string without_c;
    for (char c : b) {
      if (c != 'C') without_c += c;
    }
    if (!without_c.empty()) far.take(without_c);
    // The 'C' bytes hidden from FarSender are still put in its record, as the check of the opening
    // "CCC" and NAK needs them.
    far.requests += std::string(b.size() - without_c.size(), 'C');
  };
  TempFile out;
  const uint64_t start = w.ticks();
  ASSERT_EQ(rs_xmodem_recv(RS_XMODEM, 0, out.get(), nullptr, nullptr, 20), RS_OK);
  EXPECT_EQ(far.requests.substr(0, 4), std::string("CCC") + kNak);
  EXPECT_GE(w.seconds_since(start), 6.0) << "three 'C' of 2 to 3 s each";
  EXPECT_EQ(out.contents(), file + std::string(56, kSub));
}

TEST_F(XmodemTest, ReceiverWritesTheFileAsEachProtocolCarriesIt) {
  struct Case {
    int16_t protocol;
    int16_t trim;
    size_t size;
    size_t block;
    size_t written;  // bytes in the file: the size, or it with the fill
  };
  // Without trimming, the fill stays in the file: 1025 bytes in 1K blocks are 1024 + 128, so 1152
  // are written. Trimming cuts 1152 back to 1030 in the next 1K case. YMODEM ends at the size from
  // block 0 whatever `trim` is.
  const Case cases[] = {
      {RS_XMODEM, 0, 0, 128, 0},         {RS_XMODEM, 0, 129, 128, 256},
      {RS_XMODEM, 1, 129, 128, 129},     {RS_XMODEM_1K, 0, 1025, 1024, 1152},
      {RS_XMODEM_1K, 1, 1030, 1024, 1030}, {RS_YMODEM, 0, 0, 1024, 0},
      {RS_YMODEM, 0, 1025, 1024, 1025},  {RS_YMODEM, 1, 3000, 1024, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("protocol " + std::to_string(c.protocol) + " size " + std::to_string(c.size));
    w.reset();
    // A file whose last data byte is SUB shows that a known size, not trimming, ends it.
    std::string file = pattern(c.size);
    if (c.protocol == RS_YMODEM && c.size > 0) file.back() = kSub;
    FarSender far;
    far.units = units_of(file, c.block, true);
    if (c.protocol == RS_YMODEM) {
      const std::string info = "name.txt" + std::string(1, '\0') + std::to_string(c.size) +
                               " 17";
      far.units.insert(far.units.begin(), xframe(0, info, 128, true, '\0'));
      far.units.push_back(xframe(0, "", 128, true, '\0'));
      // Computed after both blocks 0 are in place: the last unit is the empty block 0, so size() -
      // 2 is the EOT. The sender pauses for 'C' after the first block 0 and after the EOT.
      far.wait_c_after = {0, far.units.size() - 2};
    }
    w.driver.far_end = [&far](const std::string& b) { far.take(b); };
    TempFile out;
    XmodemFile info{};
    ASSERT_EQ(rs_xmodem_recv(c.protocol, c.trim, out.get(), &info, nullptr, 10), RS_OK);
    const std::string got = out.contents();
    EXPECT_EQ(got.size(), c.written);
    EXPECT_EQ(got.substr(0, c.size), file);
    // The min keeps a file that came out too short a failed expectation; substr would throw on a
    // start beyond the end.
    EXPECT_EQ(got.substr(std::min(c.size, got.size())),
              std::string(c.written - std::min(c.written, c.size), kSub));
    EXPECT_EQ(far.requests[0], 'C');
    if (c.protocol == RS_YMODEM) {
      EXPECT_STREQ(info.name, "name.txt");
      EXPECT_EQ(info.size, static_cast<int32_t>(c.size));
      // The "17" in block 0 is octal, so the time is 15.
      EXPECT_EQ(info.mtime, 017u);
    }
  }
}

// A far end that follows a script: each byte the receiver sends is checked against the
// next step's and answered with that step's reply.
struct Step {
  char answer;
  std::string reply;
};

TEST_F(XmodemTest, ReceiverNaksDamageOnceQuietAcksARepeatAndCancelsOutOfStep) {
  const std::string file = pattern(384);
  std::vector<std::string> blocks = units_of(file, 128, true);
  std::string damaged = blocks[1];
  // Offset 10 lies in the data field, behind the three header bytes, so number and complement
  // still match and only the CRC shows the damage.
  damaged[10] = static_cast<char>(damaged[10] ^ 0x40);
  const std::string eot(1, kEot);
  // The NAK for damaged block 2 is answered with block 1 again. The receiver must acknowledge that
  // repeat without storing it, then take blocks 2 and 3, refuse the first EOT and accept the
  // second.
  const std::vector<Step> script = {
      {'C', blocks[0]}, {kAck, damaged},  {kNak, blocks[0]}, {kAck, blocks[1]},
      {kAck, blocks[2]}, {kAck, eot},     {kNak, eot},       {kAck, ""}};
  size_t step = 0;
  std::string answers;
  uint64_t damaged_at = 0;
  uint64_t naked_at = 0;
  w.driver.far_end = [&](const std::string& b) {
    for (char c : b) {
      answers += c;
      if (step == 2 && naked_at == 0) naked_at = w.ticks();
      // A step is used up by any byte, right or wrong. The bytes are compared with the script only
      // at the end, where surplus answers show up too.
      if (step < script.size()) {
        if (step == 1) damaged_at = w.ticks();
        reply(script[step++].reply);
      }
    }
  };
  TempFile out;
  ASSERT_EQ(rs_xmodem_recv(RS_XMODEM, 0, out.get(), nullptr, nullptr, 10), RS_OK);
  EXPECT_EQ(out.contents(), file) << "the repeated block 1 is not written twice";
  std::string expected;
  for (const Step& s : script) expected += s.answer;
  EXPECT_EQ(answers, expected);
  EXPECT_GE(naked_at - damaged_at, 100u) << "the NAK waits for a quiet second";

  w.reset();
  // Both frames have a valid CRC; only the jump from 1 to 3 is wrong, and asking again could not
  // bring back block 2.
  const std::vector<std::string> out_of_step = {xframe(1, "a", 128, true),
                                                xframe(3, "c", 128, true)};
  size_t next = 0;
  w.driver.far_end = [&](const std::string& b) {
    if ((b == "C" || b == std::string(1, kAck)) && next < out_of_step.size()) {
      reply(out_of_step[next++]);
    }
  };
  TempFile lost;
  EXPECT_EQ(rs_xmodem_recv(RS_XMODEM, 0, lost.get(), nullptr, nullptr, 10), RS_BAD_BLOCKS);
  EXPECT_NE(w.driver.sent.find(std::string{kCan, kCan}), std::string::npos);
}

TEST_F(XmodemTest, ReceiverTimesOutOnASilentSenderAndStopsOnItsCancel) {
  const uint64_t start = w.ticks();
  TempFile out;
  EXPECT_EQ(rs_xmodem_recv(RS_YMODEM, 0, out.get(), nullptr, nullptr, 5), RS_TIMEOUT);
  EXPECT_GE(w.seconds_since(start), 5.0);
  EXPECT_LE(w.seconds_since(start), 6.1);
  EXPECT_EQ(w.driver.sent, "CC") << "'C' every 2 to 3 s; YMODEM never falls back to NAK";

  w.reset();
  // The cancel answers the very first request, so it must be recognised where the receiver still
  // expects the start of a block.
  w.driver.far_end = [](const std::string&) { reply(std::string{kCan, kCan}); };
  TempFile cancelled;
  EXPECT_EQ(rs_xmodem_recv(RS_XMODEM, 0, cancelled.get(), nullptr, nullptr, 5), RS_CANCELLED);
}

}  // namespace
}  // namespace commtest
