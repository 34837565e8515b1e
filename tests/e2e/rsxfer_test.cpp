// rsxfer as two processes over a pty pair made by socat (and once over the cable): files
// carried intact in both header forms, a file too short to send, a receiver stopped by a
// signal, and command-line errors.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/files.h"
#include "tests/e2e/process.h"
#include "tests/e2e/peers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the built program as child processes and judges it by exit status or ending signal, by its
// two output streams and by the names and bytes left in a scratch directory. Tests that need a
// peer link two pty ends, or name a cable file, then start the receiver, wait for its temporary
// file and only then start a sender. The fixture holds the directory, the socat child and two line
// names that transfer() reads, so a test sets those before calling it. Command-line tests need no
// peer and run the program alone.
const std::string kRsxfer = RSXFER_PATH;
constexpr const char* kSocat = "/usr/bin/socat";

// A big transfer runs a few seconds on the emulated machine; its children get this long.
constexpr std::chrono::seconds kTransferLimit{120};
// The long transfer: a few MiB, or 256 KiB where sanitizers slow every byte down.
#ifdef RS_SANITIZED
constexpr size_t kLongFile = 256u << 10;
#else
// 3,145,728 bytes are a 16-byte header and 24,576 blocks of up to 128 bytes, the last one 112
// long. A one-byte block number therefore passes through 0 again 96 times; the 256 KiB form still
// makes it wrap 8 times.
constexpr size_t kLongFile = 3u << 20;
#endif

// The same size and seed give the same bytes on each run, so a failure can be repeated. Bytes span
// 0 to 255, so the data can hold the protocol's own control values.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// A set, because directory order is unspecified and the tests compare whole listings. Only the top
// level is read, and a directory that does not exist throws.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

class Rsxfer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    // Transferred files get a directory of their own, so that the pty links and the cable file in
    // dir_ do not show up when a test lists what the program left.
    fs::create_directory(files());
  }
  void TearDown() override {
    socat_.reset();
  }

  // Starts socat with two raw pty ends, linked at a and b, and waits until both exist.
  void make_pty_pair() {
    RS_REQUIRE_PEER(peers::have_program(kSocat), "socat");
    // The child is kept in the fixture, not in a local, since the pty pair has to outlive this
    // function.
    socat_ = std::make_unique<Child>(
        kSocat,
        std::vector<std::string>{"pty,raw,echo=0,link=" + end_a(),
                                 "pty,raw,echo=0,link=" + end_b()},
        Environment{});
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // fs::exists() follows a link, so one that points at no device does not count as ready.
    while (!(fs::exists(end_a()) && fs::exists(end_b())) &&
           std::chrono::steady_clock::now() < deadline) {
      usleep(10 * 1000);
    }
    // The loop also ends on its deadline, so the ends are checked once more here.
    ASSERT_TRUE(fs::exists(end_a()) && fs::exists(end_b())) << "socat made no pty pair";
  }

  struct Pair {
    Outcome sender;
    Outcome receiver;
  };

  // Receives into `target` on end b while `source` is sent on end a.
  Pair transfer(const std::string& source, const std::string& target,
                const std::vector<std::string>& options) {
    std::vector<std::string> recv_args{"recv"};
    std::vector<std::string> send_args{"send"};
    for (const std::string& o : options) {
      // The header form is the sender's choice alone; the other options go to both sides.
      if (o != "--header12") recv_args.push_back(o);
      send_args.push_back(o);
    }
    recv_args.push_back(target);
    send_args.push_back(source);
    // An empty line_b_ or line_a_ falls back to the pty end, so a test that sets neither must have
    // called make_pty_pair() first.
    Child receiver(kRsxfer, recv_args, {{"RS232C_LINE", line_b_.empty() ? end_b() : line_b_}});
    await_receiver_ready(target);
    Child sender(kRsxfer, send_args, {{"RS232C_LINE", line_a_.empty() ? end_a() : line_a_}});
    Pair pair;
    pair.sender = sender.finish(kTransferLimit);
    pair.receiver = receiver.finish(kTransferLimit);
    return pair;
  }

  // The receiver opens the line (which drops what waits on it) before it makes its
  // temporary file: once that exists, an ENQ is not lost.
  void await_receiver_ready(const std::string& target) {
    // For a target .../files/target the prefix is "target.rsxfer-"; whatever follows it is left
    // open.
    const std::string prefix = fs::path(target).filename().string() + ".rsxfer-";
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& name : names_in(files())) {
        if (name.rfind(prefix, 0) == 0) return;
      }
      usleep(5 * 1000);
    }
    // This failure is not fatal: the caller goes on, and its checks of the outcome still report
    // what the receiver said.
    ADD_FAILURE() << "the receiver made no temporary file";
  }

  std::string files() const { return dir_ + "/files"; }
  std::string end_a() const { return dir_ + "/a"; }
  std::string end_b() const { return dir_ + "/b"; }

  // Declaration order matters: dir_ is initialised from temp_, and destruction in reverse order
  // drops socat_ before the directory that holds its links.
  e2e::TempDir temp_;
  std::string dir_ = temp_.path();
  std::unique_ptr<Child> socat_;
  // The two ends' lines when not the pty pair.
  std::string line_a_;
  std::string line_b_;
};

TEST_F(Rsxfer, CarriesFilesIntact) {
  struct Case {
    const char* name;
    size_t size;
  };
  // 16 bytes is the shortest file the sender accepts: a header with no data block after it.
  for (const Case& c : {Case{"16 bytes", 16}, Case{"a long file", kLongFile}}) {
    SCOPED_TRACE(c.name);
    make_pty_pair();
    // A skip or fatal failure inside make_pty_pair() returns only from that helper, so the test
    // has to stop itself.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string source = files() + "/source";
    const std::string target = files() + "/target";
    const std::string bytes = random_bytes(c.size, static_cast<unsigned>(c.size));
    write_file(source, bytes);

    Pair p = transfer(source, target, {"-T2"});
    EXPECT_FALSE(p.sender.timed_out || p.receiver.timed_out);
    EXPECT_EQ(p.sender.status, 0) << p.sender.err;
    EXPECT_EQ(p.receiver.status, 0) << p.receiver.err;
    EXPECT_EQ(p.sender.err, "");
    EXPECT_EQ(p.receiver.err, "");
    // Only the start of the line is compared, because the text after the byte count is not fixed.
    EXPECT_EQ(p.sender.out.rfind("rsxfer: sent '" + source + "': " + std::to_string(c.size) +
                                     " bytes",
                                 0),
              0u)
        << p.sender.out;
    EXPECT_EQ(p.receiver.out.rfind("rsxfer: received '" + target + "': ", 0), 0u)
        << p.receiver.out;
    // Exactly one newline: the result line stands alone on standard output.
    EXPECT_EQ(std::count(p.receiver.out.begin(), p.receiver.out.end(), '\n'), 1);
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps megabytes of binary data out of a
    // failure message.
    EXPECT_TRUE(read_file(target) == bytes) << "the received file differs";
    // The exact listing also proves that the temporary file is gone.
    EXPECT_EQ(names_in(files()), (std::set<std::string>{"source", "target"}));
    fs::remove(target);
    socat_.reset();
    // Links left from this pass could satisfy the wait in the next make_pty_pair() before the new
    // socat has made its own.
    fs::remove(end_a());
    fs::remove(end_b());
  }
}

// The null-modem cable between two processes instead of the pty pair.
TEST_F(Rsxfer, CarriesAFileOverTheCable) {
  const std::string cable = dir_ + "/cable";
  line_a_ = "cable:" + cable + ":A";
  line_b_ = "cable:" + cable + ":B";
  const std::string source = files() + "/source";
  const std::string target = files() + "/target";
  const std::string bytes = random_bytes(200000, 7);
  write_file(source, bytes);

  Pair p = transfer(source, target, {"-T5", "-B19200"});
  EXPECT_EQ(p.sender.status, 0) << p.sender.err;
  EXPECT_EQ(p.receiver.status, 0) << p.receiver.err;
  EXPECT_TRUE(read_file(target) == bytes) << "the received file differs";
  EXPECT_EQ(names_in(files()), (std::set<std::string>{"source", "target"}));
}

// The cable file cut under a waiting receiver: the lost-line message, status 1, no file.
TEST_F(Rsxfer, ACableFileCutUnderAReceiverIsALostLine) {
  const std::string cable = dir_ + "/cable";
  const std::string target = files() + "/target";
  // The 30 s time-out is long, so that the cut and not a silent line is what ends the receiver.
  Child receiver(kRsxfer, {"recv", "-T30", target}, {{"RS232C_LINE", "cable:" + cable + ":B"}});
  await_receiver_ready(target);
  // The cut must come after the wait, when the receiver already has the line open.
  ASSERT_EQ(truncate(cable.c_str(), 0), 0);
  const Outcome o = receiver.finish();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "rsxfer: line 'cable:" + cable + ":B': the cable file was truncated\n");
  EXPECT_TRUE(names_in(files()).empty());
}

TEST_F(Rsxfer, ShortHeaderFormSendsTheConvertedHeaderTwice) {
  make_pty_pair();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string source = files() + "/source";
  const std::string target = files() + "/target";
  std::string bytes = random_bytes(1000, 12);
  // Bytes 4 to 7 become 02 00 00 00, a little-endian 2. The explicit length is needed because the
  // literal contains zero bytes.
  bytes.replace(4, 4, std::string("\x02\0\0\0", 4));
  write_file(source, bytes);

  Pair p = transfer(source, target, {"-T2", "--header12"});
  EXPECT_EQ(p.sender.status, 0) << p.sender.err;
  EXPECT_EQ(p.receiver.status, 0) << p.receiver.err;
  std::string header = bytes.substr(0, 12);
  // The 2 arrives as its negative: fe ff ff ff is -2 in 32-bit little-endian form.
  header.replace(4, 4, "\xfe\xff\xff\xff");
  // 12 + 12 + 984 = 1008 bytes arrive from a source of 1000: the header is doubled, and source
  // bytes 12 to 15 are dropped.
  EXPECT_TRUE(read_file(target) == header + header + bytes.substr(16));
}

TEST_F(Rsxfer, EmptyFileIsShortAndLeavesNoFileBehind) {
  make_pty_pair();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string source = files() + "/empty";
  const std::string target = files() + "/target";
  write_file(source, "");

  // The sender gives up on the file, so the receiver hears nothing that completes a transfer and
  // ends by its own time-out; -T1 keeps that wait short.
  Pair p = transfer(source, target, {"-T1"});
  EXPECT_EQ(p.sender.status, 1);
  EXPECT_EQ(p.sender.out, "");
  EXPECT_EQ(p.sender.err, "rsxfer: send '" + source + "': short file (fewer than 16 bytes)\n");
  EXPECT_EQ(p.receiver.status, 1);
  EXPECT_EQ(p.receiver.out, "");
  EXPECT_EQ(p.receiver.err,
            "rsxfer: receive '" + target + "': time-out (no answer within 1 s)\n");
  EXPECT_EQ(names_in(files()), (std::set<std::string>{"empty"}));
}

TEST_F(Rsxfer, StoppedReceiverRemovesItsTemporaryFile) {
  make_pty_pair();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string target = files() + "/target";
  // By default each of these signals ends a process at once, which would leave the temporary file
  // behind. One pty pair serves all passes, with a fresh receiver for each.
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signo));
    Child receiver(kRsxfer, {"recv", "-T30", target}, {{"RS232C_LINE", end_b()}});
    await_receiver_ready(target);
    receiver.signal(signo);
    Outcome o = receiver.finish();
    // The receiver must still die of the signal itself after cleaning up, not exit with a status,
    // so that its parent sees the real cause.
    EXPECT_EQ(o.signal, signo);
    EXPECT_TRUE(names_in(files()).empty());
  }
}

// --line, in either form, wires the line in place of RS232C_LINE: a transfer between the two
// ends of the pty pair with the environment pointing nowhere.
TEST_F(Rsxfer, LineOptionOverridesTheEnvironment) {
  make_pty_pair();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string source = files() + "/source";
  const std::string target = files() + "/target";
  // 300 bytes make a header, two full blocks and a tail of 28.
  write_file(source, std::string(300, 'r'));
  const Environment nowhere{{"RS232C_LINE", "/nonexistent/tty"}};
  Child receiver(kRsxfer, {"recv", "-T5", "--line", end_b(), target}, nowhere);
  await_receiver_ready(target);
  Outcome sent = run(kRsxfer, {"send", "-T5", "--line=" + end_a(), source}, nowhere);
  Outcome received = receiver.finish();
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(received.status, 0) << received.err;
  EXPECT_EQ(read_file(target), std::string(300, 'r'));

  // The reverse check: the environment names another line, so an error about /nonexistent/a shows
  // that the option was the one used.
  Outcome wrong =
      run(kRsxfer, {"send", "--line", "/nonexistent/a", source}, {{"RS232C_LINE", "loop"}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("line '/nonexistent/a'"), std::string::npos) << wrong.err;
}

TEST_F(Rsxfer, UsageAndCommandLineErrors) {
  // Help that was asked for goes to standard output with status 0, while the refusals below leave
  // standard output empty and end with 1.
  Outcome usage = run(kRsxfer, {"-?"});
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out.rfind("Usage: rsxfer send", 0), 0u) << usage.out;
  EXPECT_NE(usage.out.find("8 data bits with flow control off"), std::string::npos);
  EXPECT_EQ(run(kRsxfer, {"--help"}).out, usage.out);

  const std::string missing = dir_ + "/missing";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"send"}, "give send or recv and one FILE"},
      {{"copy", "x"}, "give send or recv and one FILE"},
      {{"send", "a", "b"}, "give send or recv and one FILE"},
      {{"send", "-B1234", "x"}, "invalid option '-B1234'"},
      {{"recv", "-Q", "x"}, "invalid option '-Q'"},
      {{"recv", "-T40000", "x"}, "invalid option '-T40000'"},
      {{"recv", "-T", "x"}, "invalid option '-T'"},
      {{"send", "--header16", "x"}, "invalid option '--header16'"},
      {{"send", missing}, "cannot open '" + missing + "': No such file or directory"},
      {{"send", dir_}, "cannot send '" + dir_ + "': it is a directory"},
      {{"recv", dir_}, "cannot receive into '" + dir_ + "': it is a directory"},
      {{"recv", "-L7", dir_ + "/no/such/dir/file"}, "cannot create a file beside"},
  };
  for (const Case& c : cases) {
    // Several cases end in "x" and share this label; the error text printed on a failure tells
    // them apart.
    SCOPED_TRACE(c.args.back());
    Outcome o = run(kRsxfer, c.args, {{"RS232C_LINE", "loop"}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // Refused command lines point at the usage.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"recv", "--bogus", "x"},
                                             {"send", "x", "--line"},
                                             {"send", "--line=", "x"},
                                             {"recv", "-Q", "x"},
                                             {"send"}}) {
    Outcome o = run(kRsxfer, args, {{"RS232C_LINE", "loop"}});
    EXPECT_EQ(o.status, 1) << args.back();
    EXPECT_NE(o.err.find("(rsxfer --help lists the options)\n"), std::string::npos) << o.err;
  }
  EXPECT_NE(run(kRsxfer, {"--bogus"}).err.find("invalid option '--bogus'"), std::string::npos);
  EXPECT_NE(run(kRsxfer, {"send", "x", "--line"}).err.find("'--line' needs a line"),
            std::string::npos);
  EXPECT_NE(usage.out.find("--line LINE"), std::string::npos) << usage.out;

  // The missing directory ends the run without a transfer, yet the warning about 7 data bits must
  // already have been printed.
  Outcome warned = run(kRsxfer, {"recv", "-L7", dir_ + "/no/such/dir/file"},
                       {{"RS232C_LINE", "loop"}});
  EXPECT_NE(warned.err.find("warning: only 8 data bits with flow control off"), std::string::npos)
      << warned.err;
}

}  // namespace
}  // namespace e2e
