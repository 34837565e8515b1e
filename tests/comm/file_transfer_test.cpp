// Tests of whole-file transfer: the sender's blocks and progress calls in both header forms,
// block numbers past 255, the receiver writing every block, and each way a transfer fails.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "comm/transfer.h"
#include "serial/serial.h"
#include "tests/comm/doubles.h"
#include "tests/comm/frames.h"

namespace commtest {
namespace {

using namespace std::string_literals;

using Call = std::pair<int32_t, int32_t>;
// The progress callback takes no context argument, so its calls are collected here, outside the
// fixture. The list outlives each test and keeps growing over several transfers until someone
// clears it.
std::vector<Call> progress_calls;
void record_progress(int32_t total, int32_t count) { progress_calls.push_back({total, count}); }

class FileTransferTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    progress_calls.clear();
  }
};

// The blocks and progress calls of a file of `size` bytes, from the layout of each form.
struct Expected {
  std::vector<std::string> data;
  std::vector<Call> calls;
};

// The 12-byte branch needs a file of at least 16 bytes, since substr(16) throws on a shorter one.
// It skips file bytes 12 to 15 and sends the header twice, alone and again in front of the data:
// 143 bytes give blocks of 12, 128 and 11 bytes with calls {143, 132} and {0, 11}. The 16-byte
// form gives blocks of 16 and 127 bytes with calls {143, 16} and {0, 127}.
Expected expected_send(const std::string& file, bool long_form) {
  Expected e;
  const int32_t size = static_cast<int32_t>(file.size());
  size_t at;
  if (long_form) {
    e.data.push_back(file.substr(0, 16));
    e.calls.push_back({size, 16});
    at = 16;
  } else {
    std::string header = file.substr(0, 12);
    uint32_t value = 0;
    // Bytes 4 to 7 are read as a number in host order. The subtraction is unsigned, so a value
    // below 4 wraps instead of overflowing.
    std::memcpy(&value, header.data() + 4, 4);
    value -= 4;
    std::memcpy(header.data() + 4, &value, 4);
    const std::string part = file.substr(16, 116);
    e.data.push_back(header);
    e.data.push_back(header + part);
    // The count is of file bytes used, not of bytes sent: a full block 1 reports 16 + 116 = 132,
    // although the two blocks carry 12 + 128.
    e.calls.push_back({size, static_cast<int32_t>(16 + part.size())});
    // A part below 116 bytes means the file ended inside block 1, and then no call with total 0
    // follows.
    if (part.size() < 116) return e;
    at = 132;
  }
  // The first chunk below 128 bytes ends the file. One that ends on a block boundary gets a last
  // call {0, 0} without a block: 144 bytes in the 16-byte form give 16, 128 and then the empty
  // pass.
  for (;; at += 128) {
    const std::string chunk = at < file.size() ? file.substr(at, 128) : "";
    if (!chunk.empty()) e.data.push_back(chunk);
    e.calls.push_back({0, static_cast<int32_t>(chunk.size())});
    if (chunk.size() < 128) return e;
  }
}

TEST_F(FileTransferTest, SenderPassesInBothForms) {
  for (bool long_form : {true, false}) {
    // 16 is the header alone. 143 and 144 leave block 1 of the 16-byte form one byte short and
    // exactly full, and 1000 needs several blocks in both forms.
    for (size_t size : {16, 128, 143, 144, 1000}) {
      SCOPED_TRACE(testing::Message() << (long_form ? "16" : "12") << "-byte form, " << size);
      w.reset();
      progress_calls.clear();
      std::string file = pattern(size);
      // With 2 in bytes 4 to 7, taking 4 off in the 12-byte form wraps to -2, the fe ff ff ff
      // checked below. The explicit length keeps the three NULs.
      file.replace(4, 4, std::string("\x02\0\0\0", 4));
      TempFile stream(file);
      w.driver.arrive(0, std::string(100, kAck));
      ASSERT_EQ(rs_send_file(long_form ? 1 : 0, stream.get(), record_progress, 5), RS_OK);

      const Expected e = expected_send(file, long_form);
      const SentFile sent = split_sent(w.driver.sent);
      EXPECT_EQ(sent.opening, std::string(1, kEnq));
      ASSERT_EQ(sent.frames.size(), e.data.size());
      for (size_t i = 0; i < e.data.size(); ++i) {
        EXPECT_EQ(sent.frames[i], frame(static_cast<uint8_t>(i), e.data[i])) << "block " << i;
      }
      EXPECT_EQ(sent.closing, std::string(1, kEot));
      EXPECT_EQ(progress_calls, e.calls);
      // The 2 are the ACKs of ENQ and EOT. A header-only file in the 16-byte form sends one block
      // and leaves 97.
      EXPECT_EQ(w.driver.untaken(), 100 - 2 - e.data.size()) << "one ACK per block";
      if (!long_form) {
        EXPECT_EQ(frame_data(sent.frames[0]).substr(4, 4), "\xfe\xff\xff\xff");
      }
    }
  }
}

TEST_F(FileTransferTest, BlockNumbersWrapPastTwoHundredFiftyFiveBothWays) {
  // Block 0 takes 16 bytes, 300 full blocks follow and the last one takes 5, which makes 302.
  // Block 256 is numbered 0 again and block 301 is numbered 45.
  const std::string file = pattern(16 + 300 * 128 + 5);
  TempFile source(file);
  w.driver.arrive(0, std::string(400, kAck));
  ASSERT_EQ(rs_send_file(1, source.get(), nullptr, 5), RS_OK);
  const SentFile sent = split_sent(w.driver.sent);
  ASSERT_EQ(sent.frames.size(), 302u);
  for (size_t i = 0; i < sent.frames.size(); ++i) {
    // The casts matter where char is signed: number 200 would otherwise compare as -56.
    ASSERT_EQ(static_cast<uint8_t>(sent.frames[i][1]), i % 256) << "block " << i;
    ASSERT_EQ(static_cast<uint8_t>(sent.frames[i][2]), 255 - i % 256) << "block " << i;
  }

  // The same frames played to the receiver, which writes them all, block 0 included.
  w.reset();
  std::string wire(1, kEnq);
  for (const std::string& f : sent.frames) wire += f;
  wire += kEot;
  w.driver.arrive(0, wire);
  TempFile target;
  ASSERT_EQ(rs_recv_file(target.get(), record_progress, 5), RS_OK);
  EXPECT_EQ(target.contents(), file);
  // One ACK each for ENQ, the 302 frames and EOT.
  EXPECT_EQ(w.driver.sent, std::string(1 + 302 + 1, kAck));
  ASSERT_EQ(progress_calls.size(), 302u);
  // The receiver is not told the file's length, so its first total is whatever the header holds.
  // Here that is pattern bytes 28, 35, 42 and 49, not the real size.
  int32_t header_value;
  std::memcpy(&header_value, file.data() + 4, 4);
  EXPECT_EQ(progress_calls[0], Call(header_value, 16)) << "total: header bytes 4 to 7";
  EXPECT_EQ(progress_calls[1], Call(0, 128));
  EXPECT_EQ(progress_calls.back(), Call(0, 5));
}

// What a sender puts on the line, one piece after each answer: 3 s apart, past the
// receiver's drop and quiet time after a damaged frame.
void arrive_spaced(World& w, const std::vector<std::string>& pieces) {
  // The 3 s gap must stay below the 5 s time-out the callers pass. A transfer may last longer than
  // that in all: nine pieces end at 24 s.
  for (size_t i = 0; i < pieces.size(); ++i) w.driver.arrive(300 * i, pieces[i]);
}

TEST_F(FileTransferTest, ReceiverDropsNoiseBeforeEnqAndTakesARepeatedBlock) {
  // The s suffix makes a string of all 16 bytes; a plain literal would be cut at the first NUL.
  const std::string header = "HEAD\x10\0\0\0abcdefgh"s;
  arrive_spaced(w, {"noise" + std::string(1, kEnq) + frame(0, header), frame(1, "x"),
                    frame(1, "one"), frame(2, ""), std::string(1, kEot)});
  TempFile target;
  ASSERT_EQ(rs_recv_file(target.get(), record_progress, 5), RS_OK);
  // The frame numbered 1 comes twice: the second, expecting 2, is refused.
  EXPECT_EQ(w.driver.sent, std::string(3, kAck) + kNak + kAck + kAck);
  EXPECT_EQ(target.contents(), header + "x");
  // The refused frame makes no call, while the empty block 2 is accepted and reported as {0, 0}.
  EXPECT_EQ(progress_calls, (std::vector<Call>{{0x10, 16}, {0, 1}, {0, 0}}));
}

// A frame that lost its SOH and starts with its number 4, and a frame with a byte twice whose
// checksum 4 is left over: each 0x04 once looked like the EOT of a file ended early.
TEST_F(FileTransferTest, DamageThatLooksLikeEotCostsARepeatNotTheFileTail) {
  std::vector<std::string> blocks;
  std::string file = pattern(16);
  blocks.push_back(frame(0, file));
  for (uint8_t n = 1; n <= 5; ++n) {
    std::string data = pattern(100 + n);
    // Each step of the last byte moves the checksum by one modulo 256, so one of the 256 values
    // must give 0x04. The checksum is byte 133, after 5 leading bytes and the 128-byte field. This
    // runs before the data is added to the file, so the expected contents include the chosen byte.
    if (n == 3) {
      for (int c = 0; c < 256; ++c) {
        data.back() = static_cast<char>(c);
        if (frame(3, data)[133] == kEot) break;
      }
      ASSERT_EQ(frame(3, data)[133], kEot);
    }
    file += data;
    blocks.push_back(frame(n, data));
  }
  // Byte 59 appears twice, which makes 135 bytes: a receiver that reads 134 leaves the checksum
  // 0x04 behind.
  const std::string doubled = blocks[3].substr(0, 60) + blocks[3].substr(59);
  const std::string no_soh = blocks[4].substr(1);
  for (const auto& [name, at, damaged] :
       {std::tuple{"a byte twice", 3, doubled}, std::tuple{"lost SOH", 4, no_soh}}) {
    SCOPED_TRACE(name);
    w.reset();
    progress_calls.clear();
    std::vector<std::string> pieces{std::string(1, kEnq)};
    for (int i = 0; i < 6; ++i) {
      // The damaged frame goes in front of its good copy, as if the sender had repeated the block
      // after a NAK.
      if (i == at) pieces.push_back(damaged);
      pieces.push_back(blocks[i]);
    }
    pieces.push_back(std::string(1, kEot));
    arrive_spaced(w, pieces);
    TempFile target;
    ASSERT_EQ(rs_recv_file(target.get(), record_progress, 5), RS_OK);
    EXPECT_EQ(target.contents(), file);
    // For block 3, ENQ and blocks 0 to 2 give 4 ACKs, the damage one NAK, and blocks 3 to 5 and
    // EOT 4 more. The single NAK shows that the leftover bytes were not answered on their own.
    EXPECT_EQ(w.driver.sent, std::string(1 + at, kAck) + kNak + std::string(7 - at, kAck));
  }
}

// At 75 baud (133 ms a character) block 4 loses its SOH: its number byte 0x04, with the next
// byte a character later, is no EOT. The block is refused once, repeated and the file whole.
TEST_F(FileTransferTest, AtSeventyFiveBaudALostSohBeforeBlockFourIsNoEnd) {
  constexpr uint64_t kCharacterTicks = 133;  // of 1 ms
  w.reset(1000, 1000);
  rs_baud_code = 0;
  std::string file = pattern(16);
  std::vector<std::string> pieces{std::string(1, kEnq), frame(0, file)};
  for (uint8_t n = 1; n <= 4; ++n) {
    const std::string data = pattern(20 + n);
    file += data;
    if (n == 4) pieces.push_back(frame(n, data).substr(1));
    pieces.push_back(frame(n, data));
  }
  pieces.push_back(std::string(1, kEot));
  uint64_t at = 0;
  for (const std::string& piece : pieces) {
    for (char c : piece) {
      w.driver.arrive(at, std::string(1, c));
      at += kCharacterTicks;
    }
    at += 2000;  // the answer, and the sender's turn
  }
  TempFile target;
  ASSERT_EQ(rs_recv_file(target.get(), record_progress, 30), RS_OK);
  EXPECT_EQ(target.contents(), file);
  EXPECT_EQ(w.driver.sent, std::string(5, kAck) + kNak + std::string(2, kAck));
}

TEST_F(FileTransferTest, EotBeforeBlockZeroIsNoEnd) {
  // ENQ then EOT: refused, and block 0 awaited until the time-out.
  arrive_spaced(w, {std::string(1, kEnq), std::string(1, kEot)});
  TempFile target;
  EXPECT_EQ(rs_recv_file(target.get(), record_progress, 5), RS_TIMEOUT);
  EXPECT_EQ(w.driver.sent, std::string(1, kAck) + kNak);
  EXPECT_TRUE(progress_calls.empty());
  EXPECT_GE(w.seconds_since(0), 5.0);
  // The EOT arrives at 3 s and a time-out of 5 runs for up to 6 s, so a wait begun afresh at the
  // EOT is over by about 9 s.
  EXPECT_LE(w.seconds_since(0), 9.05);

  // Block 0 after the refused EOT is taken, and an EOT after it ends the file.
  w.reset();
  arrive_spaced(w, {std::string(1, kEnq), std::string(1, kEot), frame(0, pattern(16)),
                    std::string(1, kEot)});
  // The target is still the one of the first run, so the contents checked below also show that the
  // run that timed out wrote nothing.
  EXPECT_EQ(rs_recv_file(target.get(), record_progress, 5), RS_OK);
  EXPECT_EQ(w.driver.sent, std::string(1, kAck) + kNak + kAck + kAck);
  EXPECT_EQ(target.contents(), pattern(16));
}

TEST_F(FileTransferTest, CountAboveTheFieldWritesTheWholeField) {
  std::string oversize = frame(0, pattern(128));
  // 200 and 55 still add up to 255, and the checksum covers only the field, so the frame passes as
  // intact and only the count is out of range.
  oversize[3] = static_cast<char>(200);
  oversize[4] = static_cast<char>(55);
  w.driver.arrive(0, std::string(1, kEnq) + oversize + kEot);
  TempFile target;
  EXPECT_EQ(rs_recv_file(target.get(), record_progress, 5), RS_OK);
  EXPECT_EQ(target.contents(), pattern(128));
  ASSERT_EQ(progress_calls.size(), 1u);
  EXPECT_EQ(progress_calls[0].second, 128);
}

// A stream open for reading only refuses every write.
TEST_F(FileTransferTest, ShortWriteIsAWriteErrorAfterTheAck) {
  FILE* read_only = std::fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  // Two ACKs answer ENQ and block 0. Block 1 waits on the line to show that the receiver stops at
  // the failed write and neither answers nor reports anything more.
  w.driver.arrive(0, std::string(1, kEnq) + frame(0, pattern(16)) + frame(1, "more"));
  EXPECT_EQ(rs_recv_file(read_only, record_progress, 5), RS_WRITE_ERROR);
  EXPECT_EQ(w.driver.sent, std::string(2, kAck));
  EXPECT_TRUE(progress_calls.empty());
  std::fclose(read_only);
}

TEST_F(FileTransferTest, ShortOrUnreadableFileSendsNothingAfterTheHandshake) {
  // One file is a byte short of the header; the other stream cannot be read at all. Both end as
  // RS_FILE_SHORT, because no full header was obtained.
  TempFile fifteen(pattern(15));
  FILE* write_only = std::fopen("/dev/null", "w");
  ASSERT_NE(write_only, nullptr);
  for (FILE* stream : {fifteen.get(), write_only}) {
    w.reset();
    // ACKs are plentiful, so only the file can stop the sender.
    w.driver.arrive(0, std::string(10, kAck));
    EXPECT_EQ(rs_send_file(1, stream, record_progress, 5), RS_FILE_SHORT);
    EXPECT_EQ(w.driver.sent, std::string(1, kEnq));
    EXPECT_TRUE(progress_calls.empty());
  }
  std::fclose(write_only);
}

// A stream whose reads fail after `good` bytes; it has no descriptor, so no length.
struct FailingSource {
  std::string bytes;
  size_t at = 0;
  // Bytes delivered before reads begin to fail. It must not exceed bytes.size(), since the copy
  // checks only this limit.
  size_t good;
};

// Follows the fopencookie read contract: a positive count for data and -1 for an error. It never
// returns 0 for a non-empty request, so stdio sees a failure and not an end of file.
ssize_t failing_read(void* cookie, char* buf, size_t size) {
  auto* source = static_cast<FailingSource*>(cookie);
  if (source->at >= source->good) return -1;
  size_t n = std::min(size, source->good - source->at);
  std::memcpy(buf, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<ssize_t>(n);
}

TEST_F(FileTransferTest, ReadErrorEndsWithoutEotAfterItsPass) {
  FailingSource source{pattern(1000), 0, 100};
  // The other hooks stay null, so the stream cannot seek.
  cookie_io_functions_t io{};
  io.read = failing_read;
  FILE* stream = fopencookie(&source, "r", io);
  ASSERT_NE(stream, nullptr);
  w.driver.arrive(0, std::string(10, kAck));
  EXPECT_EQ(rs_send_file(1, stream, record_progress, 5), RS_READ_ERROR);
  const SentFile sent = split_sent(w.driver.sent);
  ASSERT_EQ(sent.frames.size(), 2u);
  // Of the 100 good bytes block 0 takes 16, and the remaining 84 still go out as block 1 and are
  // reported before the error is returned.
  EXPECT_EQ(sent.frames[1], frame(1, pattern(100).substr(16)));
  // Without an EOT the receiver is not told that the file is complete.
  EXPECT_EQ(sent.closing, "");
  EXPECT_EQ(progress_calls, (std::vector<Call>{{-1, 16}, {0, 84}}));
  std::fclose(stream);
}

TEST_F(FileTransferTest, PipeHasNoLength) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string file = pattern(20);
  ASSERT_EQ(write(fds[1], file.data(), file.size()), 20);
  // Closing the write end gives the reader an end of file after the 20 bytes; with it open the
  // next read would block.
  close(fds[1]);
  FILE* stream = fdopen(fds[0], "r");
  w.driver.arrive(0, std::string(10, kAck));
  EXPECT_EQ(rs_send_file(1, stream, record_progress, 5), RS_OK);
  EXPECT_EQ(progress_calls, (std::vector<Call>{{-1, 16}, {0, 4}}));
  std::fclose(stream);
}

TEST_F(FileTransferTest, RefusedOpeningOrClosingIsNak) {
  TempFile opening(pattern(16));
  w.driver.arrive(0, std::string(1, kNak));
  EXPECT_EQ(rs_send_file(1, opening.get(), record_progress, 5), RS_NAK);
  EXPECT_EQ(w.driver.sent, std::string(1, kEnq));
  EXPECT_TRUE(progress_calls.empty());

  w.reset();
  TempFile closing(pattern(16));
  // The ACKs go to ENQ and block 0 and the NAK to EOT: the transfer fails although every block was
  // accepted.
  w.driver.arrive(0, std::string(2, kAck) + kNak);
  EXPECT_EQ(rs_send_file(1, closing.get(), record_progress, 5), RS_NAK);
  EXPECT_EQ(split_sent(w.driver.sent).closing, std::string(1, kEot));
}

TEST_F(FileTransferTest, SilenceTimesOutOnEitherSide) {
  TempFile source(pattern(300));
  EXPECT_EQ(rs_send_file(1, source.get(), record_progress, 3), RS_TIMEOUT);
  EXPECT_EQ(w.driver.sent, std::string(1, kEnq));
  EXPECT_GE(w.seconds_since(0), 3.0);
  EXPECT_LE(w.seconds_since(0), 4.05);

  // The ACK of block 1 never comes: no EOT after the time-out.
  w.reset();
  // Makes the second attempt start at byte 0 whatever the first one read.
  std::rewind(source.get());
  progress_calls.clear();
  w.driver.arrive(0, std::string(2, kAck));
  EXPECT_EQ(rs_send_file(1, source.get(), record_progress, 3), RS_TIMEOUT);
  EXPECT_EQ(split_sent(w.driver.sent).frames.size(), 2u);
  EXPECT_EQ(split_sent(w.driver.sent).closing, "");
  // Block 1 is reported although its ACK never came, so a progress call does not prove that a
  // block was accepted.
  EXPECT_EQ(progress_calls, (std::vector<Call>{{300, 16}, {0, 128}}));

  // The receiver: no ENQ, then a sender that stops after the handshake.
  w.reset();
  TempFile target;
  EXPECT_EQ(rs_recv_file(target.get(), record_progress, 2), RS_TIMEOUT);
  // A receiver sends nothing until it has seen ENQ.
  EXPECT_EQ(w.driver.sent, "");
  w.reset();
  w.driver.arrive(0, std::string(1, kEnq));
  EXPECT_EQ(rs_recv_file(target.get(), record_progress, 2), RS_TIMEOUT);
  EXPECT_EQ(w.driver.sent, std::string(1, kAck));
  EXPECT_GE(w.seconds_since(0), 2.0);
  EXPECT_LE(w.seconds_since(0), 3.05);
  EXPECT_EQ(target.contents(), "");
}

}  // namespace
}  // namespace commtest
