// The peer station and the bench that wires it to the local station on the recording
// machine. Sections: reference CRC, peer steps, the peer's byte layers, its scripts, the bench.
#include "tests/link/peer_station.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>

#include "link/link.h"
#include "platform/machine.h"
#include "serial/ascii.h"
#include "serial/link_hooks.h"
#include "serial/registers.h"
#include "serial/serial.h"

namespace link_test {
namespace {

constexpr uint8_t kSoh = ASCII_SOH, kEot = ASCII_EOT, kEnq = ASCII_ENQ, kAck = ASCII_ACK, kNak = ASCII_NAK, kCan = ASCII_CAN;

// The IBM type's holding register and transmitter both empty.
constexpr uint8_t kUartTxIdle = LSR_THRE | LSR_TEMT;

// A local station that makes this many port accesses in one test is taken as hung.
constexpr uint64_t kAccessLimit = 200'000'000;

// Bit i moves to bit 7 - i: 0x01 becomes 0x80 and 0x06 becomes 0x60.
uint8_t reflect(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

}  // namespace

// Each byte enters mirrored in the upper half of the register, so no zero bytes need to follow the
// input. An empty input gives 0. The single byte 0x80 is mirrored to 0x01, reaches the top bit
// after seven shifts and leaves 0x1021 after the eighth.
uint16_t reference_crc(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    crc = static_cast<uint16_t>(crc ^ (reflect(b) << 8));
    for (int i = 0; i < 8; ++i) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// ---- peer steps ----

void Peer::start(Task script) {
  // Destroys the frame of an earlier script, so current_ has to be set anew. The new script stays
  // suspended until the first step(). The log is not cleared, so its block count runs on from one
  // script to the next.
  script_.emplace(std::move(script));
  current_ = script_->handle();
  line_bytes_ = 0;
}

bool Peer::done() const { return !script_ || script_->handle().done(); }

void Peer::step() {
  if (done() || !current_) return;
  // current_ is the innermost waiting coroutine, not always the script itself. It is emptied first
  // because the resumed code stores the next handle there when it yields.
  std::coroutine_handle<> h = std::exchange(current_, {});
  h.resume();
  // Only rethrows what the script threw; its value is dropped. The check at the top makes this
  // happen once per script.
  if (done()) (void)script_->await_resume();
}

// The condition is tested before the first yield, so one that already holds costs no step. It is
// taken by value and so lives in this coroutine's frame across the yields.
Task Peer::until(std::function<bool()> condition) {
  while (!condition()) co_await Yield{this};
  co_return 0;
}

Task Peer::hang() {
  // The clock now moves a second per reading, so the local station's bounds run out.
  machine_.set_seconds_step_per_read(1);
  // Never returns, so the awaiting script goes no further and done() stays false.
  for (;;) co_await Yield{this};
}

// ---- the peer's byte layers ----

Task Peer::serial_get() {
  co_await until([this] { return !to_peer.empty(); });
  uint8_t b = to_peer.front();
  to_peer.pop_front();
  co_return b;
}

Task Peer::serial_until(uint8_t byte) {
  for (;;) {
    const int got = co_await serial_get();
    if (got == byte) co_return 0;
  }
}

// The peer's CTS is the local RTS, its DSR the local DTR.
Task Peer::line_put(uint8_t byte) {
  // Both local lines on means the local station is ready for a byte; DTR off with RTS on is the
  // go. Then each change of DTR brings one bit on RTS, high bit first: 0x06 goes as 0 0, 0 0, 0 1,
  // 1 0.
  co_await until([this] { return local_rts && local_dtr; });
  drive(false, true);
  for (int shift = 7; shift > 0; shift -= 2) {
    co_await until([this] { return !local_rts; });
    drive(true, ((byte >> shift) & 1) != 0);
    co_await until([this] { return local_rts; });
    drive(false, ((byte >> (shift - 1)) & 1) != 0);
  }
  co_await until([this] { return !local_rts; });
  drive(true, false);
  // Counts a byte only when its last bit is acknowledged. line_get adds to the same counter, so
  // the scripts' byte limits include replies.
  ++line_bytes_;
  co_return 0;
}

Task Peer::line_get() {
  drive(true, true);
  co_await until([this] { return local_rts && !local_dtr; });
  drive(true, false);
  int value = 0;
  for (int pair = 0; pair < 4; ++pair) {
    co_await until([this] { return local_dtr; });
    value = value * 2 + (local_rts ? 1 : 0);
    drive(true, true);
    co_await until([this] { return !local_dtr; });
    value = value * 2 + (local_rts ? 1 : 0);
    drive(true, false);
  }
  // The local DTR coming back on ends the byte. Without this wait a last bit of 1 would look like
  // the go for the next one.
  co_await until([this] { return local_dtr; });
  ++line_bytes_;
  co_return value;
}

// ---- scripts ----

Task Peer::receive(ReceiveScript script) {
  co_await serial_until(kEnq);
  to_local.push_back(kAck);
  co_await serial_until(kSoh);
  drive(true, false);
  co_await until([this] { return !local_rts && local_dtr; });
  for (;;) {
    // A limit of -1 turns the stop off, and 0 stops before the first line byte. With 3, the start
    // byte and both length bytes are taken before the script hangs.
    auto stop_now = [&] {
      return script.stop_after_bytes >= 0 && line_bytes_ >= script.stop_after_bytes;
    };
    if (stop_now()) co_await hang();
    for (;;) {
      // Line bytes ahead of SOH are skipped.
      const int start = co_await line_get();
      if (start == kSoh) break;
    }
    std::vector<uint8_t> covered;
    for (int i = 0; i < 2; ++i) {
      if (stop_now()) co_await hang();
      covered.push_back(static_cast<uint8_t>(co_await line_get()));
    }
    const int length = covered[0] + 256 * covered[1];
    for (int i = 0; i < length; ++i) {
      if (stop_now()) co_await hang();
      covered.push_back(static_cast<uint8_t>(co_await line_get()));
    }
    const int lo = co_await line_get();
    const int hi = co_await line_get();
    ++log.blocks;
    log.block.assign(covered.begin() + 2, covered.end());
    // The count already includes this block: with bad_blocks 2, blocks 1 and 2 are refused and
    // block 3 is judged by its CRC.
    const bool good = reference_crc(covered) == lo + 256 * hi && log.blocks > script.bad_blocks;
    // Refused blocks up to the tenth get NAK, later ones CAN. A scripted reply replaces only the
    // answer to a good block, and if it is NAK the loop waits for another block.
    uint8_t answer = good ? script.reply.value_or(kAck) : (log.blocks > 10 ? kCan : kNak);
    if (stop_now()) co_await hang();
    co_await line_put(answer);
    if (script.stop_after_reply) co_await hang();
    if (answer != kNak) break;
  }
  drive(true, true);
  co_await until([this] { return local_rts && local_dtr; });
  co_await serial_until(kEot);
  log.eot = true;
  co_return 0;
}

Task Peer::send(Message message, SendScript script) {
  to_local.push_back(kEnq);
  log.enq_answer = co_await serial_get();
  // Any answer but ACK ends the script before a block is sent.
  if (log.enq_answer != kAck) co_return 0;
  to_local.push_back(kSoh);
  co_await until([this] { return !local_rts && local_dtr; });
  drive(true, false);
  const size_t true_length = 1 + message.header.size() + message.data.size();
  // With 300 data bytes the true length is 1 + 128 + 300 = 429.
  const uint16_t length = script.length_field.value_or(static_cast<uint16_t>(true_length));
  // The length bytes, then the station byte, header and data, cut or padded to the length.
  std::vector<uint8_t> covered(2 + std::max<size_t>(length, true_length));
  covered[0] = static_cast<uint8_t>(length & 0xFF);
  covered[1] = static_cast<uint8_t>(length >> 8);
  covered[2] = message.station;
  std::copy(message.header.begin(), message.header.end(), covered.begin() + 3);
  std::copy(message.data.begin(), message.data.end(), covered.begin() + 3 + 128);
  // The buffer was sized for the longer of the two lengths, so the copies above fit. A shorter
  // length field now cuts the block, and a longer one leaves zero bytes at its end.
  covered.resize(2 + length);
  // Computed over the bytes really sent, so a block with an altered length still carries a
  // matching CRC.
  const uint16_t crc = reference_crc(covered);
  for (;;) {
    ++log.blocks;
    // Flips one bit of the high CRC byte. With corrupt_blocks 1 the first block is wrong and its
    // repeat is right.
    const uint16_t sent_crc =
        log.blocks <= script.corrupt_blocks ? static_cast<uint16_t>(crc ^ 0x0100) : crc;
    std::vector<uint8_t> line(covered.size() + 3);
    line[0] = kSoh;
    std::copy(covered.begin(), covered.end(), line.begin() + 1);
    line[covered.size() + 1] = static_cast<uint8_t>(sent_crc & 0xFF);
    line[covered.size() + 2] = static_cast<uint8_t>(sent_crc >> 8);
    for (uint8_t b : line) {
      if (script.stop_after_bytes >= 0 && line_bytes_ >= script.stop_after_bytes) co_await hang();
      co_await line_put(b);
    }
    const int reply = co_await line_get();
    log.replies.push_back(reply);
    if (script.stop_after_reply) co_await hang();
    // Only NAK brings the block again; any other reply leads to the closing EOT.
    if (reply != kNak) break;
  }
  drive(true, true);
  co_await until([this] { return local_rts && local_dtr; });
  to_local.push_back(kEot);
  co_return 0;
}

Task Peer::cross() {
  co_await serial_until(kEnq);
  // The crossing ENQ is queued ahead of the refusal, so the local station gets them in that order.
  to_local.push_back(kEnq);
  to_local.push_back(kNak);
  log.enq_answer = co_await serial_get();
  co_return 0;
}

Task Peer::request() {
  to_local.push_back(kEnq);
  log.enq_answer = co_await serial_get();
  co_return 0;
}

Task Peer::line_take(int count, std::vector<int>* out) {
  for (int i = 0; i < count; ++i) out->push_back(co_await line_get());
  co_return 0;
}

// `bytes` is taken by value because the coroutine starts suspended and reads it long after the
// call.
Task Peer::line_give(std::vector<uint8_t> bytes) {
  for (uint8_t b : bytes) co_await line_put(b);
  co_return 0;
}

// ---- the bench ----

namespace {

// The driver's and the link's globals as they stand at program start.
void reset_globals() {
  rs_port = rs_port_at_start;
  rs_link_handlers = LinkHandlers{nullptr, nullptr, nullptr};
  rs_link_send_wait = nullptr;
  link_tx_length = 0;
  link_rx_length = 0;
  link_crc = 0;
  std::fill(std::begin(link_tx_block), std::end(link_tx_block), 0);
  std::fill(std::begin(link_rx_block), std::end(link_rx_block), 0);
}

}  // namespace

std::string family_name(const ::testing::TestParamInfo<Family>& info) { return info.param.name; }

void PrintTo(const Family& family, std::ostream* os) { *os << family.name; }

void LinkBench::SetUp() {
  reset_globals();
  platform::install_machine(&m);
  m.on_port_access([this](const record::Event& e) { on_access(e); });
  // The script steps first, so a byte it queues is on the inputs and delivered in the same idle
  // call.
  m.on_idle([this] {
    peer.step();
    refresh_inputs();
    deliver();
  });
  refresh_inputs();
}

void LinkBench::TearDown() {
  // Closes while the hooks are still in place, so the peer sees the port writes of closing. The
  // hooks capture `this` and must go before the bench does.
  if (opened_) rs_close();
  m.on_port_access(nullptr);
  m.on_idle(nullptr);
  platform::install_machine(nullptr);
}

void LinkBench::open(int16_t flow) {
  ASSERT_EQ(rs_open(family().machine, 7, 3, 0, 1, flow, family().port_index), 0);
  opened_ = true;
}

void LinkBench::deliver() {
  // Only a read of the data port shortens the queue, in on_access(), so the loop relies on the
  // raised handler to make that read.
  while (!peer.to_local.empty() && !m.interrupts_masked()) {
    refresh_inputs();
    m.raise(family().vector);
  }
}

void LinkBench::settle(int polls) {
  for (int i = 0; i < polls && !peer.done(); ++i) (void)link_recv_state();
}

void LinkBench::on_access(const record::Event& e) {
  // A loop inside the library would never get back to a failing assertion, so the process is
  // aborted.
  if (++accesses_ > kAccessLimit) {
    std::fprintf(stderr, "link bench: the local station never settles\n");
    std::abort();
  }
  const bool ibm = rs_is_ibm(family().machine) != 0;
  const uint32_t base = ibm_base_port(family().port_index);
  if (e.op == record::Op::kOut) {
    const auto value = static_cast<uint8_t>(e.value);
    if (!ibm && e.arg == kUsartStatus) {
      // The 8251 takes a mode byte after a reset command, commands otherwise.
      if (expect_mode_) {
        // A mode byte is not a command, so it must not change the peer's view of DTR and RTS.
        expect_mode_ = false;
      } else {
        expect_mode_ = (value & USART_CMD_RESET) != 0;
        peer.local_dtr = (value & USART_CMD_DTR) != 0;
        peer.local_rts = (value & USART_CMD_RTS) != 0;
      }
    } else if (!ibm && e.arg == kUsartData) {
      peer.to_peer.push_back(value);
      if (peer.stuck_after_write) peer.tx_stuck = true;
    } else if (ibm && e.arg == base + kUartLcr) {
      // While DLAB is set the base port addresses the divisor latch, so accesses there are not
      // serial bytes.
      dlab_ = (value & LCR_DLAB) != 0;
    } else if (ibm && e.arg == base + kUartMcr) {
      peer.local_dtr = (value & MCR_DTR) != 0;
      peer.local_rts = (value & MCR_RTS) != 0;
    } else if (ibm && e.arg == base && !dlab_) {
      peer.to_peer.push_back(value);
      if (peer.stuck_after_write) peer.tx_stuck = true;
    }
  } else if (e.op == record::Op::kIn) {
    const bool data = ibm ? (e.arg == base && !dlab_) : e.arg == kUsartData;
    if (data && !peer.to_local.empty()) peer.to_local.pop_front();
  }
  // The peer reacts first, so the next port read already shows its answer to this access.
  peer.step();
  refresh_inputs();
}

void LinkBench::refresh_inputs() {
  const uint8_t next = peer.to_local.empty() ? 0 : peer.to_local.front();
  const bool ready = !peer.to_local.empty();
  uint8_t status = peer.tx_stuck ? 0 : USART_ST_TXRDY | USART_ST_TXEMPTY;
  if (ready) status |= USART_ST_RXRDY;
  if (peer.dtr) status |= USART_ST_DSR;
  // These signals are low when on: a bit is cleared for each line the peer drives.
  uint8_t port_b = 0xFF;
  if (peer.rts) port_b = static_cast<uint8_t>(port_b & ~SYSB_CS_OFF);
  if (peer.dtr) port_b = static_cast<uint8_t>(port_b & ~SYSB_CD_OFF);
  m.set_read_default(kUsartStatus, status);
  m.set_read_default(kSysPortB, port_b);
  m.set_read_default(kUsartData, next);
  for (uint16_t base : {uint16_t{kIbmFirstBase}, uint16_t{kIbmSecondBase}}) {
    uint8_t msr = 0;
    if (peer.rts) msr |= MSR_CTS;
    if (peer.dtr) msr |= MSR_DSR | MSR_DCD;
    m.set_read_default(static_cast<uint16_t>(base + kUartMsr), msr);
    m.set_read_default(static_cast<uint16_t>(base + kUartLsr),
                       static_cast<uint8_t>((peer.tx_stuck ? 0 : kUartTxIdle) |
                                            (ready ? LSR_DR : 0)));
    m.set_read_default(base, next);
  }
}

}  // namespace link_test
