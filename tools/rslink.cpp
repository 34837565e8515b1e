/* rslink: one station of the message link. Sends one message, receives messages, or shows the
 * link's states. Its options are a table (rslink_options.cpp): qsample1's line letters, long
 * options and one command word. Exit status 0 when what was asked succeeded, 1 otherwise. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "cli/line_option.h"
#include "cli/number.h"
#include "cli/option_table.h"
#include "cli/options.h"
#include "cli/setting_options.h"
#include "cli/settings_text.h"
#include "link/link.h"
#include "platform/host/files.h"
#include "platform/platform.h"
#include "serial/serial.h"
#include "tools/rslink_options.h"

// CMD_NONE comes first and is therefore 0, which lets the memset in main() stand for "no command
// yet".
enum { CMD_NONE, CMD_SEND, CMD_RECV, CMD_STATE };

/* What the command line asks for. */
typedef struct Request {
  int command;
  // A separate flag, since every 16-bit value is a possible station, 0 included; the same holds
  // for has_to.
  int has_station;
  int16_t station;
  int has_to;
  int16_t to;
  const char *header_file;
  const char *data_file;
  const char *text;
  // 0 when not given; --count accepts 1 and up, so the two cannot be confused.
  long count;
  // Seconds, or -1 when not given, because 0 is a value the user may ask for.
  long timeout;
  const char *out_dir;
} Request;

// Returns the exit status 1, so that a caller can report and leave in one statement. A detail that
// is given is printed in quotes after the message.
static int fail(const char *message, const char *detail) {
  if (detail != NULL) {
    fprintf(stderr, "rslink: %s '%s' (rslink --help lists the options)\n", message, detail);
  } else {
    fprintf(stderr, "rslink: %s (rslink --help lists the options)\n", message);
  }
  return 1;
}

static int parse_station(std::string_view text, int16_t *out) {
  long value = 0;
  if (!cli::parse_number<long>(text, -32768, 65535, &value)) return 0;
  *out = (int16_t)(uint16_t)(value & 0xFFFF);
  return 1;
}

/* Reads at most `limit` bytes of a file into buf; the length, -1 when the file cannot be
 * read, -2 when it holds more than `limit` bytes. */
static long read_file(const char *path, uint8_t *buf, long limit) {
  FILE *file = fopen(path, "rb");
  if (file == NULL) return -1;
  size_t n = fread(buf, 1, (size_t)limit, file);
  // Tries for one byte beyond the limit, to tell a file that just fits from a longer one: with a
  // limit of 128, a file of 128 bytes gives 128 and one of 129 gives -2.
  int more = fgetc(file) != EOF;
  int bad = ferror(file);
  fclose(file);
  // Tested before `more`, because a read error also makes fgetc return EOF and would pass for a
  // short file.
  if (bad) return -1;
  if (more) return -2;
  return (long)n;
}

static int write_file(const char *path, const uint8_t *buf, size_t length) {
  FILE *file = fopen(path, "wb");
  if (file == NULL) return 0;
  size_t n = fwrite(buf, 1, length, file);
  // Buffered bytes may reach the disk only at the close, so a full disk can first show here. The
  // file is closed after a short write too.
  int closed = fclose(file) == 0;
  return n == length && closed;
}

/* Stores one option in the request or the line settings: 0 when its value is not accepted. */
static int take_option(const cli::Given &given, Request *req, AppSettings *settings) {
  if (given.option->id == cli::kBaudId) return cli::apply_tool_rate(given.value, settings);
  if (cli::is_line_setting(given)) return cli::apply_line_setting(given, settings);
  const std::string value(given.value);
  switch (given.option->id) {
    case cli::kLineId: return cli_use_line(value.c_str()) == 0;
    case rslink::kStation: return req->has_station = parse_station(value, &req->station);
    case rslink::kTo: return req->has_to = parse_station(value, &req->to);
    case rslink::kHeader: req->header_file = given.value.data(); return 1;
    case rslink::kData: req->data_file = given.value.data(); return 1;
    case rslink::kText: req->text = given.value.data(); return 1;
    case rslink::kCount: return cli::parse_number<long>(value, 1, 1000000, &req->count);
    case rslink::kTimeout: return cli::parse_number<long>(value, 0, 86400, &req->timeout);
    default: req->out_dir = given.value.data(); return 1;
  }
}

/* The command word's code, CMD_NONE for any other word. */
static int command_of(std::string_view word) {
  if (word == "send") return CMD_SEND;
  if (word == "recv") return CMD_RECV;
  return word == "state" ? CMD_STATE : CMD_NONE;
}

/* Reads the command line into the request and the line settings: 0, or the exit status after
 * a message; -1 after --help or --version, which end with status 0. */
static int read_request(int argc, char **argv, Request *req, AppSettings *settings) {
  const cli::Program &program = rslink::program();
  const cli::CommandLine line = cli::parse(program, argc, argv);
  switch (line.outcome) {
    case cli::CommandLine::Outcome::kHelp: return cli::print_help(program) == 0 ? -1 : 1;
    case cli::CommandLine::Outcome::kVersion: return cli::print_version(program) == 0 ? -1 : 1;
    case cli::CommandLine::Outcome::kRefused:
      fprintf(stderr, "%s\n", line.message.c_str());
      return 1;
    default: break;
  }
  for (const cli::Given &given : line.options) {
    if (!take_option(given, req, settings)) {
      fprintf(stderr, "%s\n", cli::bad_value(program, given).c_str());
      return 1;
    }
  }
  for (std::string_view word : line.operands) {
    const int command = command_of(word);
    if (command == CMD_NONE) return fail("unexpected argument", word.data());
    if (req->command != CMD_NONE) return fail("more than one command at", word.data());
    req->command = command;
  }
  return 0;
}

/* Checks that the options fit the command: 0, or the exit status after a message. */
static int check_request(const Request *req) {
  if (req->command == CMD_NONE) return fail("no command given (send, recv or state)", NULL);
  if (!req->has_station) return fail("--station N is required", NULL);
  int send_options = req->has_to || req->header_file || req->data_file || req->text;
  int recv_options = req->count > 0 || req->timeout >= 0 || req->out_dir;
  if (req->command != CMD_SEND && send_options) {
    return fail("--to, --header, --data and --text belong to", "send");
  }
  if (req->command != CMD_RECV && recv_options) {
    return fail("--count, --timeout and --out belong to", "recv");
  }
  if (req->command == CMD_SEND) {
    if (!req->has_to) return fail("send needs --to N", NULL);
    if ((req->data_file != NULL) == (req->text != NULL)) {
      return fail("send needs exactly one of --data FILE and --text TEXT", NULL);
    }
  }
  /* A message file that is a directory is refused before the line opens, as every program
   * refuses one. */
  const char *message_files[] = {req->header_file, req->data_file};
  for (const char *path : message_files) {
    if (path == NULL) continue;
    host::InputFile file = host::open_input_file(path);
    if (file.error_number == EISDIR) {
      fprintf(stderr, "rslink: %s\n", file.message.c_str());
      return 1;
    }
  }
  if (req->out_dir != NULL) {
    struct stat info;
    if (stat(req->out_dir, &info) != 0 || !S_ISDIR(info.st_mode)) {
      fprintf(stderr, "rslink: '%s' is not a directory\n", req->out_dir);
      return 1;
    }
  }
  return 0;
}

/* Stations as the user gave them: 0 to 65535. */
static unsigned station_number(int16_t station) { return (unsigned)(uint16_t)station; }

/* DSR or CD on: something drives the far end of the line. A cable end whose process died,
 * or that no process holds, reads both off. */
static int peer_end_present(void) {
  // The same bit means different things on the two kinds of machine: 0x80 is DSR on one and CD on
  // the other. The mask must therefore follow the machine the port was opened with, and rs_open()
  // has to come first.
  enum { PC98_CD = 0x01, PC98_DSR = 0x80, IBM_DSR = 0x20, IBM_CD = 0x80 };
  uint16_t status = rs_line_status();
  // A range test, so it relies on the order in which the machine constants are declared.
  int ibm = rs_port.machine >= RS_MACHINE_IBMPC && rs_port.machine <= RS_MACHINE_AX;
  return (status & (ibm ? IBM_DSR | IBM_CD : PC98_DSR | PC98_CD)) != 0;
}

static const char *send_state_name(int16_t state) {
  switch (state) {
    case LINK_TX_DONE: return "done";
    case LINK_TX_WAITING: return "waiting";
    case LINK_TX_REFUSED: return "refused";
    case LINK_TX_FAILED: return "failed";
    default: return "unknown";
  }
}

static const char *recv_state_name(int16_t state) {
  return state == LINK_RX_FULL ? "message waiting" : state == LINK_RX_EMPTY ? "empty" : "unknown";
}

/* Reads the message to send; 0, or the exit status after a message. */
static int load_message(const Request *req, uint8_t *header, uint8_t *data, int16_t *length) {
  // Clears the whole header first, so that a shorter file is padded: 20 bytes read leave 108
  // zeros. With no header file it is all zeros.
  memset(header, 0, LINK_HEADER_SIZE);
  if (req->header_file != NULL) {
    long n = read_file(req->header_file, header, LINK_HEADER_SIZE);
    if (n == -1) {
      fprintf(stderr, "rslink: cannot read header file '%s': %s\n", req->header_file,
              strerror(errno));
      return 1;
    }
    if (n == -2) {
      fprintf(stderr, "rslink: header file '%s' is longer than %d bytes\n", req->header_file,
              LINK_HEADER_SIZE);
      return 1;
    }
  }
  if (req->text != NULL) {
    size_t n = strlen(req->text);
    // Must come before the copy, as the caller's buffer holds LINK_MAX_DATA bytes. The terminating
    // zero is not copied, and an empty text gives a message of length 0.
    if (n > LINK_MAX_DATA) {
      fprintf(stderr, "rslink: text of %zu bytes is longer than %d bytes\n", n, LINK_MAX_DATA);
      return 1;
    }
    memcpy(data, req->text, n);
    *length = (int16_t)n;
    return 0;
  }
  long n = read_file(req->data_file, data, LINK_MAX_DATA);
  if (n == -1) {
    fprintf(stderr, "rslink: cannot read data file '%s': %s\n", req->data_file, strerror(errno));
    return 1;
  }
  if (n == -2) {
    fprintf(stderr, "rslink: data file '%s' is longer than %d bytes\n", req->data_file,
            LINK_MAX_DATA);
    return 1;
  }
  *length = (int16_t)n;
  return 0;
}

static int run_send(const Request *req) {
  static uint8_t header[LINK_HEADER_SIZE];
  static uint8_t data[LINK_MAX_DATA];
  int16_t length = 0;
  // The message is read completely before the line is looked at, so a missing or oversized file is
  // reported even when nothing is at the far end.
  int status = load_message(req, header, data, &length);
  if (status != 0) return status;
  if (!peer_end_present()) {
    fprintf(stderr, "rslink: message not sent: no answer from station %u (DSR and CD off: "
                    "nothing at the far end)\n", station_number(req->to));
    return 1;
  }
  // Taken before the request goes out, so that the time compared with LINK_ENQ_SECONDS covers the
  // whole wait for an answer. The unsigned difference stays right when the counter wraps.
  const uint32_t sent_at = clock_seconds();
  int16_t result = link_send(req->to, length, header, data);
  if (result == LINK_TO_SELF) {
    fprintf(stderr, "rslink: station %u is this station\n", station_number(req->to));
    return 1;
  }
  if (result != LINK_OK) {
    fprintf(stderr, "rslink: the link refused the message (result %d)\n", result);
    return 1;
  }
  /* The library ends the wait: the exchange runs in the receive interrupt with every wait
   * bounded, and an unanswered ENQ ends refused. */
  int16_t state = link_send_state();
  while (state == LINK_TX_WAITING) state = link_send_state();
  /* A NAK or a crossed request refuses at once; the library ends an unanswered ENQ refused
   * only once its answer's time has run out. */
  if (state == LINK_TX_REFUSED && (uint32_t)(clock_seconds() - sent_at) >= LINK_ENQ_SECONDS) {
    fprintf(stderr, "rslink: message not sent: no answer from station %u\n",
            station_number(req->to));
    return 1;
  }
  // What is left here is a refusal that came before the answer's time had run out, a failure, or a
  // state without a name; the number is printed for the last case.
  if (state != LINK_TX_DONE) {
    fprintf(stderr, "rslink: message not sent: %s (send state %d)\n", send_state_name(state),
            state);
    return 1;
  }
  fprintf(stderr, "rslink: sent %d data bytes to station %u\n", length, station_number(req->to));
  return 0;
}

static int run_recv(const Request *req) {
  static uint8_t header[LINK_HEADER_SIZE];
  static uint8_t data[LINK_MAX_DATA];
  long wanted = req->count > 0 ? req->count : 1;
  uint32_t start = clock_seconds();
  fprintf(stderr, "rslink: station %u waiting for %ld message%s\n", station_number(req->station),
          wanted,
          wanted == 1 ? "" : "s");
  // The count grows only after a successful link_receive(), so the loop has no step of its own. It
  // polls without sleeping.
  for (long got = 0; got < wanted;) {
    if (link_recv_state() != LINK_RX_FULL) {
      // The time runs from the start for all messages together and is looked at only when none is
      // waiting, so a message already there is still taken. Whole seconds are compared with >, so
      // "--timeout 5" ends when the difference reads 6 and at least the five seconds asked for
      // have passed.
      if (req->timeout >= 0 && (uint32_t)(clock_seconds() - start) > (uint32_t)req->timeout) {
        fprintf(stderr, "rslink: timed out after %ld s waiting for a message (%ld of %ld)\n",
                req->timeout, got, wanted);
        return 1;
      }
      continue;
    }
    uint16_t sender = 0;
    int16_t length = 0;
    // Any other result is not counted; the loop goes back to polling, where the timeout applies
    // again.
    if (link_receive(header, data, &sender, &length) != LINK_OK) continue;
    got++;
    if (req->out_dir == NULL) {
      printf("from %u: %d data bytes\n", sender, length);
    } else {
      char header_path[4096];
      char data_path[4096];
      // `got` has already been raised, so the first pair is 1.header and 1.data. Each run starts
      // again at 1 and overwrites files of those names.
      snprintf(header_path, sizeof header_path, "%s/%ld.header", req->out_dir, got);
      snprintf(data_path, sizeof data_path, "%s/%ld.data", req->out_dir, got);
      if (!write_file(header_path, header, LINK_HEADER_SIZE) ||
          !write_file(data_path, data, (size_t)length)) {
        fprintf(stderr, "rslink: cannot write message %ld to '%s': %s\n", got, req->out_dir,
                strerror(errno));
        return 1;
      }
      printf("from %u: %d data bytes: %s %s\n", sender, length, header_path, data_path);
    }
    // Sends each line out as its message arrives; on a pipe or a file stdout would otherwise hold
    // the lines back until its buffer fills or the program ends.
    fflush(stdout);
  }
  return 0;
}

static int run_state(void) {
  int16_t tx = link_send_state();
  int16_t rx = link_recv_state();
  printf("send state %d (%s), receive state %d (%s)\n", tx, send_state_name(tx), rx,
         recv_state_name(rx));
  return 0;
}

int main(int argc, char **argv) {
  Request req;
  memset(&req, 0, sizeof req);
  req.timeout = -1;
  AppSettings settings;
  options_defaults(&settings);
  int status = read_request(argc, argv, &req, &settings);
  if (status != 0) return status < 0 ? 0 : status;
  status = check_request(&req);
  if (status != 0) return status;
  if (!cli_rate_fits_machine(&settings)) {
    fprintf(stderr, "rslink: %s\n", CLI_IBM_ONLY_RATE_TEXT);
    return 1;
  }

  if (rs_open(settings.machine, settings.baud, settings.data_bits, settings.parity,
              settings.stop_bits, 0, 0) != 0) {
    fprintf(stderr, "rslink: cannot open the serial port\n");
    return 1;
  }
  link_enable(req.station);
  switch (req.command) {
    case CMD_SEND: status = run_send(&req); break;
    case CMD_RECV: status = run_recv(&req); break;
    default: status = run_state(); break;
  }
  link_disable();
  rs_close();
  fflush(stdout);
  return status;
}
