// The rfc2217: line and `unitsim --rfc2217` against pySerial's RFC 2217 halves, run by
// pyserial_peer.py: its server over a stub port that plays the unit and records the
// settings it is given, and its rfc2217:// client.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/line/lines.h"
#include "tests/e2e/expected.h"
#include "tests/e2e/files.h"
#include "tests/e2e/process.h"
#include "tests/platform_line/collector.h"
#include "tests/e2e/peers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Runs RS-232C traffic through RFC 2217 in both directions: this project's programs and line class
// against pySerial's server, and pySerial's client against unitsim. The fixture starts the server
// as a child process, takes its port from standard error and builds the RS232C_LINE value from it.
// A test then runs a dialogue and compares three views of it: the program's output, the settings
// file the server writes once a connection ends, and the notes in the line trace. The last test
// replaces the simulated unit with a pty pair and moves a whole file across.
const std::string kQsample1 = QSAMPLE1_PATH;
const std::string kUnitsim = UNITSIM_PATH;
const std::string kPython = "/usr/bin/python3";
const std::string kPeer = PYSERIAL_PEER_PATH;

class Rfc2217 : public testing::Test {
 protected:
  void SetUp() override {
    RS_REQUIRE_PEER(peers::have_python_module("serial.rfc2217"), "python3-serial");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    server_.reset();
  }

  // Starts pySerial's server with `options`; the line setting that reaches it.
  std::string serve(std::vector<std::string> options) {
    // The record path is fixed here and the caller's options go behind it, so recorded() knows
    // where to look whatever a test adds.
    std::vector<std::string> args = {kPeer, "serve", "--record", record_path()};
    args.insert(args.end(), options.begin(), options.end());
    server_ = std::make_unique<Child>(kPython, args, Environment{});
    const auto port = server_->await_err_line("pyserial: listening on ", 10s);
    // EXPECT rather than ASSERT, because ASSERT can only return from a void function. After a
    // failed start the caller still gets a well-formed line setting, with port 1 in it.
    EXPECT_TRUE(port) << "the server did not start";
    return "rfc2217:127.0.0.1:" + port.value_or("1");
  }

  Outcome qsample1(const std::string& line, const std::vector<std::string>& args = {}) {
    return run(kQsample1, args, {{"RS232C_LINE", line}, {"RS232C_TRACE", trace_path()}});
  }

  // The settings the server recorded when the last connection ended.
  std::string recorded() {
    // The server writes the file in its own process, so it may still be absent or empty when the
    // program has already exited. An empty result after 5 s means nothing was recorded, and the
    // callers' comparisons then fail.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    std::string text;
    while ((text = read_file(record_path())).empty() &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    return text;
  }

  std::vector<std::string> trace_notes() {
    std::vector<std::string> notes;
    std::istringstream lines(read_file(trace_path()));
    for (std::string line; std::getline(lines, line);) {
      // A note is whatever follows the first " -- " on a trace line; the 4 skips that separator.
      // Lines without it, such as traced bytes, are passed over.
      const std::size_t at = line.find(" -- ");
      if (at != std::string::npos) notes.push_back(line.substr(at + 4));
    }
    return notes;
  }

  std::string record_path() const { return dir_ + "/settings"; }
  std::string trace_path() const { return dir_ + "/line.trace"; }

  e2e::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  std::string dir_ = temp_.path();
  std::unique_ptr<Child> server_;
};

const std::string kDialogue = kBanner + result_line("120", "340", "87") +
                              result_line("95", "210", "64") + result_line("300", "45", "92") +
                              "\r\n";

TEST_F(Rfc2217, Qsample1DialogueCarriesTheProgrammedFrameToTheServer) {
  // Each option set must show up in pySerial's terms: in the first case -L7 becomes bytesize=7,
  // -P3 parity=E and -S3 stopbits=2, while -S1 in the last becomes 1.5.
  const struct {
    std::vector<std::string> args;
    std::string settings;
  } cases[] = {
      {{"-M1", "-B4800", "-L7", "-P3", "-S3"}, "baudrate=4800 bytesize=7 parity=E stopbits=2"},
      {{"-M0", "-B19200", "-L8", "-P1", "-S0"}, "baudrate=19200 bytesize=8 parity=O stopbits=1"},
      {{"-M0", "-B1200", "-L7", "-P3", "-S1"}, "baudrate=1200 bytesize=7 parity=E stopbits=1.5"},
  };
  // One server takes all three connections in turn, so a case also depends on the server accepting
  // a new client after the previous one left.
  const std::string line = serve({});
  for (const auto& c : cases) {
    // Without this, recorded() would find the previous case's text at once and return it instead
    // of waiting for the new record.
    std::filesystem::remove(record_path());
    const Outcome o = qsample1(line, c.args);
    EXPECT_EQ(o.out, kDialogue) << c.args[0] << c.args[1];
    EXPECT_EQ(o.status, 0) << o.err;
    // Flow control off; DTR and RTS raised for the dialogue.
    const std::string settings = recorded();
    // rfind from position 0 is a prefix test. What follows dtr=01 is left open, and rts is looked
    // for separately.
    EXPECT_EQ(settings.rfind(c.settings + " xonxoff=0 rtscts=0 dtr=01", 0), 0u) << settings;
    EXPECT_NE(settings.find(" rts=01"), std::string::npos) << settings;
    EXPECT_EQ(trace_notes(), std::vector<std::string>{}) << "every request answered";
  }
}

TEST_F(Rfc2217, ServerIgnoringSetControlCostsABoundedWaitAndTraceLines) {
  const std::string line = serve({"--ignore-set-control"});
  const auto started = std::chrono::steady_clock::now();
  const Outcome o = qsample1(line, {"-M1"});
  // Three requests go unanswered at 300 ms each, 900 ms if waited out one after another; the rest
  // of the 5 s is room for the dialogue and a loaded host.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(o.out, kDialogue);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(recorded().rfind("baudrate=9600 bytesize=8 parity=N stopbits=1 xonxoff=1", 0), 0u)
      << "the other settings still reach the port; flow control stays as the port had it";
  const std::vector<std::string> notes = trace_notes();
  // Only the presence of each note is checked, not their order or whether there are others.
  for (const char* request : {"FLOW-NONE", "DTR-ON", "RTS-ON"}) {
    const std::string note =
        std::string("rfc2217: SET-CONTROL ") + request + " not acknowledged within 300 ms";
    EXPECT_NE(std::find(notes.begin(), notes.end(), note), notes.end()) << note;
  }
}

TEST_F(Rfc2217, ServerThatHangsUpEndsTheProgramNamingTheLine) {
  const std::string line = serve({"--hang-up-after", "GS 0"});
  const Outcome o = qsample1(line, {"-M1"});
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "qsample1: line '" + line + "': connection closed by the server\n");
}

TEST_F(Rfc2217, RefusedConnectionEndsTheProgramNamingTheLine) {
  const Outcome o = qsample1("rfc2217:127.0.0.1:1");
  EXPECT_EQ(o.status, 1);
  // The match stops at the colon because the reason behind it is left unchecked.
  EXPECT_NE(o.err.find("line 'rfc2217:127.0.0.1:1': cannot connect:"), std::string::npos)
      << o.err;
}

TEST_F(Rfc2217, LineCarriesIacBytesBothWaysSettingsOutAndModemLinesIn) {
  const std::string setting = serve({"--lines", "CTS,RI"});
  std::string error;
  std::unique_ptr<line::Line> wire = line::open_line(setting, &error);
  ASSERT_TRUE(wire) << error;
  line_test::Collector sink;
  wire->attach(&sink);
  // The 3 arrives at the server as stopbits=1.5, as the record at the end shows.
  wire->set_format({2400, 8, line::Parity::kOdd, 3});
  std::string every;
  // All 256 values include 0xFF, the Telnet IAC byte, which has to be doubled on the wire in both
  // directions to count as data.
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
  for (char byte : every) wire->send(static_cast<uint8_t>(byte));
  // The unit echoes each byte and answers the line ended by the LF (0x0A) with "?>".
  const std::string expected = every.substr(0, 11) + "?>" + every.substr(11);
  EXPECT_EQ(sink.wait_for_count(expected.size()), expected);
  // The server's modem state reaches the inbox, on attaching or as a change after it.
  const line::ModemInputs cts_and_ri{true, false, false, true};
  EXPECT_EQ(wire->modem_inputs(), cts_and_ri);
  // States handed over on attaching come first and later changes behind them, so the last entry is
  // the newest state whichever way it arrived.
  std::vector<line::ModemInputs> handed = sink.handed_over();
  for (const line::ModemInputs& change : sink.inputs()) handed.push_back(change);
  ASSERT_FALSE(handed.empty());
  EXPECT_EQ(handed.back(), cts_and_ri);

  wire->set_modem_outputs({true, false});  // RTS on, DTR off
  wire->set_break(true);
  // The sink is detached before the line goes, and destroying the line closes the connection,
  // which is what makes the server write the record read next.
  wire->attach(nullptr);
  wire.reset();
  EXPECT_EQ(recorded(), "baudrate=2400 bytesize=8 parity=O stopbits=1.5 xonxoff=0 rtscts=0 "
                        "dtr=0 rts=1 break=1\n");
}

// A server in front of a port without modem control reports every handshake line off.
TEST_F(Rfc2217, LineWithoutHandshakeWiresNeedsTheLocalPlugAndSaysSo) {
  const std::string line = serve({"--lines", ""});
  const Outcome plugged = qsample1("[local]" + line, {"-M1"});
  EXPECT_EQ(plugged.out, kDialogue);
  EXPECT_EQ(plugged.status, 0) << plugged.err;

  // The machine's clock a hundred times faster: its two seconds pass in 20 ms.
  Child held(kQsample1, {"-M0"}, {{"RS232C_LINE", line}, {"RS232C_CLOCK_SCALE", "100"}});
  const std::string prefix = "qsample1: line '" + line + "': output held: ";
  EXPECT_EQ(held.await_err_line(prefix, 20s),
            "CTS off since open (a line without handshake wires needs [local])");
}

TEST_F(Rfc2217, UnitsimServesPyserialsClientThroughSettingChanges) {
  Child unitsim(kUnitsim, {"listen:0", "--rfc2217"}, Environment{});
  // Port 0 lets the system choose a free port, so the number has to be read from unitsim's
  // message.
  const auto address = unitsim.await_err_line("unitsim: listening on 127.0.0.1:", 10s);
  ASSERT_TRUE(address);
  // Twice: the second client is served as the first, after one that left at once.
  for (int round = 0; round < 2; ++round) {
    const Outcome o = run(kPython, {kPeer, "client", *address});
    EXPECT_EQ(o.out, "pyserial: client done\n") << o.err;
    EXPECT_EQ(o.status, 0) << o.err;
  }
}

// rsterm --exec sz over an rfc2217: line to a network serial server (pySerial's, in front of one
// end of a socat pty pair) and rz on the pty pair's far end: the file arrives whole.
TEST_F(Rfc2217, RstermExecRunsSzThroughANetworkSerialServerToRz) {
  constexpr const char* kSocat = "/usr/bin/socat";
  RS_REQUIRE_PEER(peers::have_program(kSocat), "socat");
  RS_REQUIRE_PEER(peers::have_program("/usr/bin/sz") && peers::have_program("/usr/bin/rz"),
                  "lrzsz");
  const std::string a = dir_ + "/a";
  const std::string b = dir_ + "/b";
  Child socat(kSocat, {"pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, {});
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  // socat creates the links some time after it starts, and both the relay and rz open them by
  // name.
  while (!(std::filesystem::exists(a) && std::filesystem::exists(b)) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(a) && std::filesystem::exists(b)) << "no pty pair";
  Child relay(kPython, {kPeer, "relay", b}, Environment{});
  const auto port = relay.await_err_line("pyserial: listening on ", 10s);
  ASSERT_TRUE(port) << "the server did not start";
  // sz passes on the name file.bin, so rz needs a directory of its own to keep the received copy
  // apart from the source.
  std::filesystem::create_directory(dir_ + "/in");
  std::string source;
  // Covers every byte value, control characters and 0xFF included; i = 7 gives 917 + 1 = 918, low
  // byte 150. The i / 7 term keeps the pattern from repeating every 256 bytes, so a lost or
  // doubled block would show.
  for (int i = 0; i < 20000; ++i) source += static_cast<char>((i * 131 + i / 7) & 0xFF);
  std::ofstream(dir_ + "/file.bin", std::ios::binary) << source;
  // rz reads and writes the same pty end, and exec makes it the child itself, so the status
  // checked below is its own.
  Child receiver("/bin/sh", {"-c", "cd " + dir_ + "/in && exec rz < " + a + " > " + a}, {});
  const Outcome o =
      run("/bin/sh", {"-c", "cd " + dir_ + " && " + std::string(RSTERM_PATH) + " -M1 -B38400" +
                                " --line rfc2217:127.0.0.1:" + *port +
                                " --exec 'sz file.bin' < /dev/null"},
          {});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("[rsterm] 'sz file.bin' exited with status 0"), std::string::npos)
      << o.err;
  // Waiting for rz to exit comes before reading the file, which could otherwise still be
  // incomplete.
  EXPECT_EQ(receiver.finish().status, 0);
  EXPECT_EQ(read_file(dir_ + "/in/file.bin"), source);
  socat.signal(SIGTERM);
  socat.finish();
}

}  // namespace
}  // namespace e2e
