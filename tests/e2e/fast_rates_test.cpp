// 57600 and 115200 baud on the IBM type, carried to a pty's termios and to an RFC 2217
// server, and refused at once on the PC-9801 by the tools that take -B.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/files.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/process.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Each test starts a built program as a child process and judges it from outside: by the termios
// of a pty, by the settings a Python server records, or by exit status and standard error. The
// first two give a fast rate with -M1 and wait, within a bound, for it to show at the far end. The
// last gives such rates without an IBM type and expects the run to end with a refusal.
const std::string kRsxfer = RSXFER_PATH;
const std::string kRsterm = RSTERM_PATH;
const std::string kRslink = RSLINK_PATH;
const std::string kPython = "/usr/bin/python3";
const std::string kPeer = PYSERIAL_PEER_PATH;

// The output speed of the terminal at `path` once it is `wanted`, or the last one seen after a
// few seconds.
speed_t speed_once_set(const std::string& path, speed_t wanted) {
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the pty from becoming
  // the test's controlling terminal.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return B0;
  speed_t speed = B0;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  termios t{};
  // The child sets the speed at some moment after its start, so a single look could come too
  // early.
  while (speed != wanted && std::chrono::steady_clock::now() < give_up) {
    if (tcgetattr(fd, &t) == 0) speed = cfgetospeed(&t);
    std::this_thread::sleep_for(5ms);
  }
  close(fd);
  return speed;
}

TEST(FastRates, ReachAPtysTermiosOnTheIbmType) {
  const struct {
    const char* option;
    speed_t speed;
  } cases[] = {{"-B57600", B57600}, {"-B115200", B115200}};
  for (const auto& c : cases) {
    // Nothing is ever written to this master, so the receive can only end by its time-out, which
    // the last check looks for.
    PtyMaster far;
    ASSERT_GE(far.fd(), 0);
    TempDir dir;
    Child rsxfer(kRsxfer, {"recv", "-M1", c.option, "-T1", "--line", far.slave_path(),
                           dir / "out"},
                 Environment{});
    EXPECT_EQ(speed_once_set(far.slave_path(), c.speed), c.speed) << c.option;
    const Outcome o = rsxfer.finish();
    EXPECT_NE(o.err.find("time-out"), std::string::npos) << o.err;
  }
}

TEST(FastRates, ReachAnRfc2217ServersSetBaudrate) {
  RS_REQUIRE_PEER(peers::have_python_module("serial.rfc2217"), "python3-serial");
  TempDir dir;
  Child server(kPython, {kPeer, "serve", "--record", dir / "settings"}, Environment{});
  const auto port = server.await_err_line("pyserial: listening on ", 10s);
  ASSERT_TRUE(port) << "the server did not start";
  const Outcome o = run(kRsxfer, {"recv", "-M1", "-B115200", "-T0", "--line",
                                  "rfc2217:127.0.0.1:" + *port, dir / "out"});
  EXPECT_EQ(o.status, 1) << o.err;
  std::string settings;
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  // The server writes its record in its own time, and read_file gives an empty string for a file
  // not there yet.
  while ((settings = read_file(dir / "settings")).empty() &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  // rfind from position 0 returns 0 only for a prefix, so further recorded settings may follow.
  EXPECT_EQ(settings.rfind("baudrate=115200 bytesize=8 parity=N stopbits=1", 0), 0u) << settings;
}

TEST(FastRates, AreRefusedOnThePc9801BeforeTheLineOpens) {
  const std::string refusal =
      "57600 and 115200 baud are for the IBM type (-M1, -M2 or -M3): the PC-9801 (-M0) has no "
      "such rate\n";
  TempDir dir;
  // Nothing creates this path, so a program that tried the line first would report a different
  // error and fail the exact match below.
  const std::string missing = dir / "no-such-line";
  const struct {
    const std::string& program;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {kRsxfer, {"recv", "-B115200", "--line", missing, dir / "out"}, "rsxfer: " + refusal},
      {kRsxfer, {"send", "-M0", "-B57600", "--line", missing, dir / "in"}, "rsxfer: " + refusal},
      {kRsterm, {"-M0", "-B115200", missing}, "rsterm: " + refusal},
      {kRslink, {"--station", "1", "-B57600", "--line", missing, "state"}, "rslink: " + refusal},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.program, c.args);
    EXPECT_EQ(o.status, 1) << c.args[1];
    EXPECT_EQ(o.err, c.err) << c.args[1];
  }
}

}  // namespace
}  // namespace e2e
