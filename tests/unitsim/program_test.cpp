// The `unitsim` program run as a process: serving a pty until SIGTERM, serving connections
// one after another and side by side, the lines every program opens, and refusing bad
// arguments and lines. Every wait is bounded by poll.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/line/lines.h"
#include "platform/rfc2217/rfc2217.h"
#include "tests/e2e/files.h"
#include "tests/platform_line/collector.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(5);  // generous: each wait normally ends at once

// Reads from `fd` until `done(text)` holds, end of file (`*ended` set), or kBound passes.
template <typename Done>
std::string read_until(int fd, Done done, bool* ended = nullptr) {
  std::string text;
  Clock::time_point deadline = Clock::now() + kBound;
  while (!done(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[256];
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      if (ended != nullptr) *ended = got == 0;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

std::string read_exactly(int fd, std::size_t count) {
  return read_until(fd, [count](const std::string& t) { return t.size() >= count; });
}

// The way the other programs end on SIGTERM and SIGHUP (143, 129 in a shell): by the signal.
void expect_ended_by(int status, int signo) {
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), signo);
}

// The program as a child process with its standard error on a pipe; killed if a test
// leaves it running.
class Unitsim {
 public:
  explicit Unitsim(std::vector<std::string> args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    args.insert(args.begin(), UNITSIM_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, UNITSIM_PATH, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    stderr_ = fds[0];
  }
  ~Unitsim() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stderr_ >= 0) close(stderr_);
  }

  bool started() const { return pid_ > 0; }
  std::string stderr_line() {
    return read_until(stderr_, [](const std::string& t) { return t.find('\n') != t.npos; });
  }
  // Waits (bounded) for the process to end, seen first as end of file on its standard
  // error; the wait status, or -1 if it did not end.
  int wait_exit() {
    bool ended = false;
    read_until(stderr_, [](const std::string&) { return false; }, &ended);
    int status = 0;
    if (!ended || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return status;
  }
  void signal(int signo) const { kill(pid_, signo); }

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
};

TEST(UnitsimProgram, ServesPtyToClientAfterClientAndEndsCleanlyOnSigterm) {
  Unitsim sim({"--results", "12 34 56", "--crlf", "pty"});
  ASSERT_TRUE(sim.started());
  std::string line = sim.stderr_line();
  const std::string prefix = "unitsim: serving ";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  ASSERT_EQ(line.back(), '\n');
  std::string path = line.substr(prefix.size(), line.size() - prefix.size() - 1);

  const std::string expected = "GS 0\r\n12 34 56\r\n!>";
  for (int client = 0; client < 2; ++client) {
    SCOPED_TRACE(client);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "GS 0\r\n", 6), 6);
    EXPECT_EQ(read_exactly(fd, expected.size()), expected);
    close(fd);
  }

  sim.signal(SIGTERM);
  expect_ended_by(sim.wait_exit(), SIGTERM);
}

// As under nohup: a SIGHUP ignored at start stays ignored; SIGTERM still ends the program.
TEST(UnitsimProgram, SignalIgnoredAtStartStaysIgnored) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &before);
  Unitsim sim({"pty"});
  sigaction(SIGHUP, &before, nullptr);
  ASSERT_TRUE(sim.started());
  const std::string line = sim.stderr_line();
  const std::string path = line.substr(line.find("/dev/"), line.size() - line.find("/dev/") - 1);

  sim.signal(SIGHUP);
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "E\n", 2), 2);
  EXPECT_EQ(read_exactly(fd, 4), "E\n!>");
  close(fd);
  sim.signal(SIGTERM);
  expect_ended_by(sim.wait_exit(), SIGTERM);
}

// A connection to the program's port from `source`, one of the host's loopback addresses.
int connect_to(int port, const char* source = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(UnitsimProgram, ListenGivesEachConnectionAFreshUnit) {
  Unitsim sim({"--gs-status=%", "--byte-delay", "0.1", "listen:0"});
  ASSERT_TRUE(sim.started());
  std::string line = sim.stderr_line();
  std::size_t colon = line.rfind(':');
  ASSERT_NE(line.find("unitsim: listening on 127.0.0.1:"), std::string::npos) << line;
  int port = std::stoi(line.substr(colon + 1));

  // The first connection leaves the unit in its error state; the second does not see it.
  struct {
    const char* command;
    const char* reply;
  } steps[] = {{"GS 0\r\n", "GS 0\r\n%>"}, {"E\r\n", "E\r\n!>"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    std::string command = step.command;
    ASSERT_EQ(write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    EXPECT_EQ(read_exactly(fd, std::string(step.reply).size()), step.reply);
    close(fd);
  }

  sim.signal(SIGINT);
  expect_ended_by(sim.wait_exit(), SIGINT);
}

// Connections served side by side: a client that connects and says nothing holds none of
// the later ones back.
TEST(UnitsimProgram, ListenServesEachConnectionAtOnce) {
  Unitsim sim({"listen:0"});
  ASSERT_TRUE(sim.started());
  std::string line = sim.stderr_line();
  ASSERT_NE(line.find("unitsim: listening on 127.0.0.1:"), std::string::npos) << line;
  const int port = std::stoi(line.substr(line.rfind(':') + 1));

  const int silent = connect_to(port);
  ASSERT_GE(silent, 0);
  const int first = connect_to(port);
  const int second = connect_to(port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_EQ(write(first, "X\n", 2), 2);
  EXPECT_EQ(read_exactly(first, 4), "X\n?>");
  ASSERT_EQ(write(second, "E\n", 2), 2);
  EXPECT_EQ(read_exactly(second, 4), "E\n!>");
  // The silent client is still served when it speaks at last.
  ASSERT_EQ(write(silent, "C\n", 2), 2);
  EXPECT_EQ(read_exactly(silent, 4), "C\n!>");
  close(first);
  close(second);

  // The end signal ends the program with a connection still open.
  sim.signal(SIGTERM);
  const int status = sim.wait_exit();
  close(silent);
  expect_ended_by(status, SIGTERM);
}

// Well past the old limit of 32 connections at once, silent clients lock nobody out.
TEST(UnitsimProgram, ListenServesAClientWhileAHundredSilentOnesAreConnected) {
  Unitsim sim({"listen:0"});
  ASSERT_TRUE(sim.started());
  std::string line = sim.stderr_line();
  ASSERT_NE(line.find("unitsim: listening on 127.0.0.1:"), std::string::npos) << line;
  const int port = std::stoi(line.substr(line.rfind(':') + 1));

  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) {
    silent.push_back(connect_to(port, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
    ASSERT_GE(silent.back(), 0) << i;
  }
  const int client = connect_to(port);
  ASSERT_GE(client, 0);
  ASSERT_EQ(write(client, "E\n", 2), 2);
  EXPECT_EQ(read_exactly(client, 4), "E\n!>");
  // The first of the silent ones is still served too.
  ASSERT_EQ(write(silent.front(), "C\n", 2), 2);
  EXPECT_EQ(read_exactly(silent.front(), 4), "C\n!>");
  close(client);
  for (int fd : silent) close(fd);

  sim.signal(SIGTERM);
  expect_ended_by(sim.wait_exit(), SIGTERM);
}

// At the limit of 256 connections, a new client closes the one silent longest and is served.
TEST(UnitsimProgram, ListenAtItsLimitClosesTheConnectionSilentLongest) {
  Unitsim sim({"listen:0"});
  ASSERT_TRUE(sim.started());
  std::string line = sim.stderr_line();
  ASSERT_NE(line.find("unitsim: listening on 127.0.0.1:"), std::string::npos) << line;
  const int port = std::stoi(line.substr(line.rfind(':') + 1));

  // 64 from each of four addresses, the most one address may hold.
  const char* const sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<int> clients;
  for (int i = 0; i < 256; ++i) {
    clients.push_back(connect_to(port, sources[i / 64]));
    ASSERT_GE(clients.back(), 0) << i;
  }
  // The first one spoke last: the second is the one silent longest.
  ASSERT_EQ(write(clients[0], "E\n", 2), 2);
  EXPECT_EQ(read_exactly(clients[0], 4), "E\n!>");
  const int late = connect_to(port);
  ASSERT_GE(late, 0);
  ASSERT_EQ(write(late, "E\n", 2), 2);
  EXPECT_EQ(read_exactly(late, 4), "E\n!>");
  bool ended = false;
  EXPECT_EQ(read_until(clients[1], [](const std::string&) { return false; }, &ended), "");
  EXPECT_TRUE(ended);
  EXPECT_NE(sim.stderr_line().find("silent longest"), std::string::npos);
  close(late);
  for (int fd : clients) close(fd);
}

// With --pace, each byte the unit sends over RFC 2217 takes a character time at the speed the
// client set: at 300 baud, 8N1, a reply of four bytes takes at least four times 33.3 ms.
TEST(UnitsimProgram, PaceFollowsTheSpeedTheRfc2217ClientSets) {
  Unitsim sim({"listen:0", "--rfc2217", "--pace"});
  ASSERT_TRUE(sim.started());
  std::string line = sim.stderr_line();
  ASSERT_NE(line.find("unitsim: listening on 127.0.0.1:"), std::string::npos) << line;
  const int fd = connect_to(std::stoi(line.substr(line.rfind(':') + 1)));
  ASSERT_GE(fd, 0);

  rfc2217::Session client(rfc2217::Role::kClient, std::chrono::milliseconds(300));
  rfc2217::Output out;
  client.start(&out);
  const auto exchange = [&](std::size_t wanted) {
    std::string data;
    const Clock::time_point give_up = Clock::now() + kBound;
    while (Clock::now() < give_up && (data.size() < wanted || !client.com_port_agreed())) {
      if (!out.wire.empty() &&
          write(fd, out.wire.data(), out.wire.size()) != static_cast<ssize_t>(out.wire.size())) {
        break;
      }
      out = {};
      pollfd readable{fd, POLLIN, 0};
      if (poll(&readable, 1, 10) <= 0) continue;
      uint8_t buffer[256];
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      client.receive(buffer, static_cast<std::size_t>(got), rfc2217::Clock::now(), &out);
      data += out.data;
    }
    out.data.clear();
    return data;
  };
  exchange(0);
  ASSERT_TRUE(client.com_port_agreed());
  client.set_baud(300, rfc2217::Clock::now(), &out);
  out.wire += "E\n";
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(exchange(4), "E\n!>");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4 * 100 / 3));
  close(fd);
}

TEST(UnitsimProgram, RefusesBadArgumentOrUnopenableLineWithStatusOne) {
  struct {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"--gs-status", "x", "pty"},
       "unitsim: invalid option '--gs-status x': --gs-status takes ! % ? "
       "(unitsim --help lists the options)"},
      {{"/nonexistent/ttyX"}, "unitsim: line '/nonexistent/ttyX': cannot open: No such file"},
      {{"/dev/null"}, "unitsim: line '/dev/null': not a terminal device"},
      {{"ttyS0"}, "unitsim: line 'ttyS0': unknown line (expected pty, listen:PORT, a device "
                  "path, tcp:HOST:PORT, cable:PATH:A|B or rfc2217:HOST:PORT)"},
      {{"sim"}, "unitsim: line 'sim': unknown line"},
      {{"loop"}, "unitsim: line 'loop': a loopback plug has no far end to serve"},
      {{"cable:/nonexistent/c:B"}, "unitsim: line 'cable:/nonexistent/c:B': cannot open"},
      {{"cable:/tmp/c:C"}, "unitsim: line 'cable:/tmp/c:C': expected cable:PATH:A or"},
      {{"rfc2217:localhost"}, "unitsim: line 'rfc2217:localhost': expected rfc2217:HOST:PORT"},
      {{"[drop=5%]pty"}, "unitsim: line '[drop=5%]pty': unitsim takes only paced"},
      {{"[paced,fast]pty"}, "unitsim: line '[paced,fast]pty': "},
      {{"tcp:localhost"}, "unitsim: line 'tcp:localhost': expected tcp:HOST:PORT"},
      {{"tcp::5000"}, "unitsim: line 'tcp::5000': expected tcp:HOST:PORT"},
      {{"tcp:localhost:0"}, "unitsim: line 'tcp:localhost:0': bad port '0' (expected 1 to"},
      {{"listen:65536"}, "unitsim: line 'listen:65536': bad port '65536' (expected 0 to 65535)"},
      {{"listen:"}, "unitsim: line 'listen:': bad port '' (expected 0 to 65535)"},
      {{"--loop", "pty"}, "apply only with --replay"},
      {{"--replay", "x.script", "--gs-status", "%", "pty"}, "takes no scenario options"},
      {{"--replay", "/nonexistent/x.script", "pty"}, "/nonexistent/x.script: cannot read"},
      {{"--replay", "/", "pty"}, "unitsim: /: Is a directory\n"},
      {{"--idle", "5", "pty"}, "\"--idle\" applies only to listen:PORT"},
      {{"--replay", "x", "--speed", "-1", "pty"}, "'--speed -1': --speed takes a factor from 0 to 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    Unitsim sim(c.args);
    ASSERT_TRUE(sim.started());
    std::string line = sim.stderr_line();
    EXPECT_NE(line.find(c.named), std::string::npos) << line;
    int status = sim.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
}

// SIGTERM and SIGHUP end the program by the signal on every line it serves, playing the unit
// or a recording.
TEST(UnitsimProgram, EndsByTheSignalOnPtyAndListenWithAndWithoutReplay) {
  e2e::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string recording = dir.write("unit.script", "w 0 E^J\nr 0 E^J!>\n");
  for (const char* line : {"pty", "listen:0"}) {
    for (const bool replay : {false, true}) {
      for (const int signo : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(std::string(line) + (replay ? " --replay " : " ") + strsignal(signo));
        std::vector<std::string> args = {line};
        if (replay) args.insert(args.begin(), {"--replay", recording});
        Unitsim sim(args);
        ASSERT_TRUE(sim.started());
        const std::string said = sim.stderr_line();
        ASSERT_NE(said.find(line == std::string("pty") ? "serving" : "listening"),
                  std::string::npos) << said;
        sim.signal(signo);
        expect_ended_by(sim.wait_exit(), signo);
      }
    }
  }
}

// A served client keeps its connection however many a peer opens: a flood from one address
// stops at its own bound, and a flood from many first closes the connections that were
// never answered.
TEST(UnitsimProgram, ListenKeepsAnAnsweredClientThroughAFloodOfConnections) {
  Unitsim sim({"listen:0"});
  ASSERT_TRUE(sim.started());
  std::string line = sim.stderr_line();
  ASSERT_NE(line.find("unitsim: listening on 127.0.0.1:"), std::string::npos) << line;
  const int port = std::stoi(line.substr(line.rfind(':') + 1));

  const int good = connect_to(port);
  ASSERT_GE(good, 0);
  ASSERT_EQ(write(good, "GS 0\n", 5), 5);
  EXPECT_EQ(read_until(good, [](const std::string& t) { return t.ends_with(">"); }).substr(0, 5),
            "GS 0\n");
  // 257 connections, each with one byte, from one address and then from five.
  std::vector<int> flood;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 257; ++i) {
      const std::string source = "127.0.1." + std::to_string(round == 0 ? 1 : 1 + i % 5);
      const int fd = connect_to(port, source.c_str());
      ASSERT_GE(fd, 0) << i;
      ASSERT_EQ(write(fd, "x", 1), 1);
      flood.push_back(fd);
    }
  }
  ASSERT_EQ(write(good, "E\n", 2), 2);
  EXPECT_EQ(read_exactly(good, 4), "E\n!>");
  close(good);
  for (int fd : flood) close(fd);
}

// The lines every program opens are the program's too: a cable's end, a pty under the
// conditions' pacing, a device with its exclusive lock.
TEST(UnitsimProgram, ServesTheLinesEveryProgramOpens) {
  e2e::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string cable = dir / "cable";
  {
    Unitsim sim({"cable:" + cable + ":B"});
    ASSERT_TRUE(sim.started());
    std::string error;
    std::unique_ptr<line::Line> end;
    for (int i = 0; i < 100 && end == nullptr; ++i) {
      if (std::filesystem::exists(cable)) end = line::open_line("cable:" + cable + ":A", &error);
      if (end == nullptr) poll(nullptr, 0, 10);
    }
    ASSERT_NE(end, nullptr) << error;
    line_test::Collector sink;
    sink.attach_to(*end);
    for (char c : std::string("E\n")) end->send(static_cast<uint8_t>(c));
    end->flush();
    EXPECT_EQ(sink.wait_bytes([](const std::string& b) { return b.size() >= 4; }), "E\n!>");
    end->attach(nullptr);
  }

  Unitsim paced({"[paced]pty"});
  ASSERT_TRUE(paced.started());
  const std::string said = paced.stderr_line();
  ASSERT_EQ(said.rfind("unitsim: serving /dev/", 0), 0u) << said;
  const std::string path = said.substr(said.find("/dev/"), said.size() - said.find("/dev/") - 1);
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "E\n", 2), 2);
  EXPECT_EQ(read_exactly(fd, 4), "E\n!>");
  close(fd);

  // The pty's far end as a device: the first unitsim holds it (its lock is seen from here),
  // a second is refused.
  Unitsim first({path});
  ASSERT_TRUE(first.started());
  bool held = false;
  for (const Clock::time_point give_up = Clock::now() + kBound; !held && Clock::now() < give_up;) {
    const int probe = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    held = probe < 0 ? errno == EBUSY : flock(probe, LOCK_EX | LOCK_NB) != 0;
    if (probe >= 0) close(probe);
    if (!held) poll(nullptr, 0, 10);
  }
  ASSERT_TRUE(held);
  Unitsim second({path});
  ASSERT_TRUE(second.started());
  const std::string refused = second.stderr_line();
  EXPECT_EQ(WEXITSTATUS(second.wait_exit()), 1);
  EXPECT_EQ(refused, "unitsim: line '" + path + "': in use by another program\n");
}

// A server that keeps the connection and never answers the COM-PORT option (a raw TCP port)
// is said once, after the second the negotiation waits, and the line is served on.
TEST(UnitsimProgram, Rfc2217ServerThatNeverAnswersIsSaidOnce) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string peer = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  Unitsim sim({"rfc2217:" + peer});
  ASSERT_TRUE(sim.started());
  const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(sim.stderr_line(), "unitsim: line 'rfc2217:" + peer +
                                   "': the server does not answer RFC 2217 (a raw TCP port is "
                                   "tcp:" + peer + ")\n");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  // Served on: a command's echo and answer come back, escaped as the option asks.
  ASSERT_EQ(write(connection, "E\n", 2), 2);
  const std::string answer =
      read_until(connection, [](const std::string& t) { return t.ends_with("!>"); });
  EXPECT_TRUE(answer.ends_with("E\n!>")) << answer;
  sim.signal(SIGTERM);
  expect_ended_by(sim.wait_exit(), SIGTERM);
  close(connection);
  close(listener);
}

}  // namespace
