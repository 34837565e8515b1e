// The `unitsim` program run as a process: serving a pty until SIGTERM, serving connections
// one after another and side by side, and refusing bad arguments and lines. Every wait is
// bounded by poll.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/rfc2217/rfc2217.h"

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
  int status = sim.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
  const int status = sim.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  int status = sim.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
    silent.push_back(connect_to(port));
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
  const int status = sim.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// At the limit of 256 connections, a new client closes the one silent longest and is served.
TEST(UnitsimProgram, ListenAtItsLimitClosesTheConnectionSilentLongest) {
  Unitsim sim({"listen:0"});
  ASSERT_TRUE(sim.started());
  std::string line = sim.stderr_line();
  ASSERT_NE(line.find("unitsim: listening on 127.0.0.1:"), std::string::npos) << line;
  const int port = std::stoi(line.substr(line.rfind(':') + 1));

  std::vector<int> clients;
  for (int i = 0; i < 256; ++i) {
    clients.push_back(connect_to(port));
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
      {{"/nonexistent/ttyX"}, "/nonexistent/ttyX: No such file or directory"},
      {{"/dev/null"}, "/dev/null: not a terminal device"},
      {{"--loop", "pty"}, "apply only with --replay"},
      {{"--replay", "x.script", "--gs-status", "%", "pty"}, "takes no scenario options"},
      {{"--replay", "/nonexistent/x.script", "pty"}, "/nonexistent/x.script: cannot read"},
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

}  // namespace
