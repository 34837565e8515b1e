// qsample1 writing each form of RS232C_TRACE, read back by the real tools: tshark for pcapng,
// sigrok-cli's UART decoder for VCD; a FIFO read while the program runs; a trace that cannot
// be created.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/peers.h"
#include "tests/e2e/process.h"
#include "tests/e2e/trace.h"
#include "tests/trace/files.h"

namespace trace_test {
namespace {

const std::string kQsample1 = QSAMPLE1_PATH;

e2e::Outcome qsample1(const std::string& line, const std::string& trace,
                      const std::vector<std::string>& args = {}) {
  return e2e::run(kQsample1, args, {{"RS232C_LINE", line}, {"RS232C_TRACE", trace}});
}

std::string joined(const std::vector<std::string>& rows, const std::string& type) {
  std::string bytes;
  for (const std::string& row : rows) {
    if (row.starts_with(type + "|")) bytes += unhex(row.substr(type.size() + 1));
  }
  return bytes;
}

TEST(TracePcapng, Qsample1RecordsWhatItSentAndReceived) {
  RS_REQUIRE_PEER(peers::have_program(kTshark.c_str()), "tshark");
  ScratchDir dir;
  // The built-in unit answers the same each run: a text trace of one run says what the
  // capture of another must hold.
  const e2e::Outcome text_run = qsample1("sim", dir / "line.trace");
  const e2e::Outcome o = qsample1("sim", dir / "line.pcapng");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, text_run.out);
  const e2e::TracedBytes sent = e2e::read_trace(dir / "line.trace");

  const e2e::Outcome read = e2e::run(kTshark, {"-r", dir / "line.pcapng"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(without_root_notice(read.err), "");

  const auto rows = tshark_fields(dir / "line.pcapng", {"rtacser.eventtype", "data.data"});
  EXPECT_EQ(joined(rows, "0x01"), sent.tx);
  EXPECT_EQ(joined(rows, "0x02"), sent.rx);
  EXPECT_FALSE(sent.tx.empty());

  // DTR: off before qsample1 raises it, on in every record after, until it drops it.
  const auto lines = tshark_fields(
      dir / "line.pcapng", {"frame.interface_name", "rtacser.eventtype", "rtacser.dtr",
                            "frame.comment"});
  ASSERT_FALSE(lines.empty());
  bool raised = false;
  int data_records = 0;
  for (const std::string& row : lines) {
    std::vector<std::string> field;
    std::istringstream parts(row);
    for (std::string part; std::getline(parts, part, '|');) field.push_back(part);
    field.resize(4);
    EXPECT_EQ(field[0], "sim") << row;  // the interface is the line
    if (field[3] == "TX RTS=1 DTR=1") raised = true;
    if (field[3] == "TX RTS=0 DTR=0") raised = false;
    EXPECT_EQ(field[2], raised ? "1" : "0") << row;
    if (field[1] == "0x01" || field[1] == "0x02") ++data_records;
  }
  EXPECT_GT(data_records, 0);

  // No break was sent: a filter for breaks finds none, though the open sets break off.
  const e2e::Outcome breaks =
      e2e::run(kTshark, {"-r", dir / "line.pcapng", "-Y", "rtacser.eventtype == 9"});
  EXPECT_EQ(breaks.status, 0);
  EXPECT_EQ(breaks.out, "");
  EXPECT_NE(e2e::read_file(dir / "line.trace").find("TX break off"), std::string::npos);
}

TEST(TracePcapng, CorruptedBytesUnderParityAreParityErrorRecords) {
  RS_REQUIRE_PEER(peers::have_program(kTshark.c_str()), "tshark");
  ScratchDir dir;
  const std::string line = "[paced,seed=3,rx:corrupt=5%]sim";
  // The faults are seeded: a text trace of the same run says which bytes they hit.
  ASSERT_EQ(qsample1(line, dir / "line.trace", {"-P3"}).status, 0);
  const e2e::Outcome o = qsample1(line, dir / "line.pcapng", {"-P3"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> expected;
  std::istringstream text(read_file(dir / "line.trace"));
  for (std::string event; std::getline(text, event);) {
    const std::size_t at = event.find("RX fault: corrupt 0x");
    if (at == std::string::npos) continue;
    // "RX fault: corrupt 0x20->0x22": the controller got 0x22, with a parity error.
    std::string delivered = event.substr(event.find("->0x") + 4, 2);
    for (char& c : delivered) c = static_cast<char>(std::tolower(c));
    expected.push_back("0x08|" + delivered + "|" + event.substr(at));
  }
  ASSERT_FALSE(expected.empty()) << "the seed gives no corrupted byte any more";
  std::vector<std::string> errors;
  for (const std::string& row :
       tshark_fields(dir / "line.pcapng", {"rtacser.eventtype", "data.data", "frame.comment"})) {
    if (row.starts_with("0x08|")) errors.push_back(row);
  }
  EXPECT_EQ(errors, expected);
}

// sigrok prints "uart-1: 47" for each byte the decoder finds on the asked direction.
std::string sigrok_bytes(const std::string& vcd, const char* annotation) {
  const e2e::Outcome o =
      e2e::run(kSigrok, {"-I", "vcd", "-i", vcd, "-P", "uart:rx=RXD:tx=TXD:baudrate=9600", "-A",
                         std::string("uart=") + annotation});
  EXPECT_EQ(o.status, 0) << o.err;
  std::string bytes;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) bytes += unhex(line.substr(colon + 2));
  }
  return bytes;
}

TEST(TraceVcd, SigrokDecodesBothDirectionsOfAPacedRun) {
  RS_REQUIRE_PEER(peers::have_program(kSigrok.c_str()), "sigrok-cli");
  ScratchDir dir;
  ASSERT_EQ(qsample1("[paced]sim", dir / "line.trace").status, 0);
  const e2e::Outcome o = qsample1("[paced]sim", dir / "line.vcd");
  ASSERT_EQ(o.status, 0) << o.err;
  const e2e::TracedBytes expected = e2e::read_trace(dir / "line.trace");
  EXPECT_EQ(sigrok_bytes(dir / "line.vcd", "tx-data"), expected.tx);
  EXPECT_EQ(sigrok_bytes(dir / "line.vcd", "rx-data"), expected.rx);
  // DTR ('%') rises when qsample1 opens the port and falls when it closes it.
  const std::string vcd = read_file(dir / "line.vcd");
  const std::size_t body = vcd.find("$end\n#");
  ASSERT_NE(body, std::string::npos);
  const std::size_t rise = vcd.find("\n1%\n", body + 5);
  EXPECT_NE(rise, std::string::npos);
  EXPECT_NE(vcd.find("\n0%\n", rise), std::string::npos);
}

constexpr uint8_t kDataTx = 0x01;
constexpr uint8_t kDataRx = 0x02;

// The payloads of a capture's enhanced packet blocks of one RTAC event type, joined; the
// capture may end inside a block.
std::string payloads(const std::string& capture, uint8_t event_type) {
  const auto word = [&](std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(capture[at + i]);
    return v;
  };
  constexpr uint32_t kEnhancedPacket = 6;
  constexpr std::size_t kRtacHeader = 12;
  std::string joined;
  for (std::size_t at = 0; at + 8 <= capture.size();) {
    const uint32_t length = word(at + 4);
    if (length < 12 || at + length > capture.size()) break;
    if (word(at) == kEnhancedPacket) {
      const uint32_t captured = word(at + 20);
      const std::string data = capture.substr(at + 28, captured);
      if (data.size() >= kRtacHeader && static_cast<uint8_t>(data[8]) == event_type) {
        joined += data.substr(kRtacHeader);
      }
    }
    at += length;
  }
  return joined;
}

TEST(TraceFifo, AReaderSeesEachRecordWhileTheProgramRuns) {
  ScratchDir dir;
  const std::string fifo = dir / "w";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The unit answers nothing after the echo: qsample1 waits, the trace stays open.
  e2e::Child program(kQsample1, {},
                     {{"RS232C_LINE", "sim:silent-after=GS 0"},
                      {"RS232C_TRACE", "pcapng:" + fifo}});
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The command's records, and the echo's, the last burst before the unit falls silent: it is
  // written once it has been quiet for a frame, though nothing follows it.
  const auto both_there = [](const std::string& got) {
    return payloads(got, kDataTx) == "GS 0\r\n" && payloads(got, kDataRx) == "GS 0\r\n";
  };
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + e2e::kChildLimit;
  while (!both_there(got) && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(both_there(got)) << got.size();
  EXPECT_EQ(got.substr(0, 4), std::string("\x0A\x0D\x0D\x0A", 4));
  // Still running: it waits on the silent unit.
  const e2e::Outcome early = program.finish(std::chrono::milliseconds(0));
  EXPECT_TRUE(early.timed_out);
  ::close(fd);
}

TEST(TraceFile, OneThatCannotBeCreatedEndsTheProgramBeforeTheLineOpens) {
  // The line cannot be opened either: the trace is what is said, so it came first.
  const e2e::Outcome o = qsample1("/nonexistent/tty", "/nonexistent/dir/line.pcapng");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "qsample1: trace '/nonexistent/dir/line.pcapng': cannot create: No such file or "
            "directory\n");
}

}  // namespace
}  // namespace trace_test
