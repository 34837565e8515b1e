// The RFC 2217 session on its own: escaping, negotiation, requests and their answers, and a
// client wired to a server through their wire bytes. Time is handed in, so bounds are exact.
#include "platform/rfc2217/rfc2217.h"

#include <gtest/gtest.h>

#include <string>

namespace rfc2217 {
namespace {

using namespace std::chrono_literals;

// Each Session here gets this bound as the time a request may stay unanswered. The expected notes
// spell it out as "within 300 ms", so a change here must be made there too.
constexpr auto kBound = 300ms;
// A default time point, used wherever a test names no arrival time, so those tests run at one
// single instant.
const Clock::time_point kT0{};

// Taking ints lets values above 127, such as 0xFF, stand in the braces without a narrowing error.
// Pushing byte by byte keeps zeros, at which a C string would end.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Frames the body as IAC SB COM-PORT-OPTION, body, IAC SE. The body goes in as given, without
// escaping, so a 0xFF in it would have to be written twice by the caller.
std::string sub(std::initializer_list<int> body) {
  return bytes({kIac, kSb, kOptionComPort}) + bytes(body) + bytes({kIac, kSe});
}

// Results are added to what `out` already holds, so several feeds can build up one stream of data
// or list of notes. A test that wants only the latest must clear it first.
void feed(Session& session, const std::string& wire, Output* out, Clock::time_point at = kT0) {
  session.receive(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), at, out);
}

// A client and a server joined by their wire bytes, delivered until both are quiet.
struct Wired {
  Session client{Role::kClient, kBound};
  Session server{Role::kServer, kBound, "unit"};
  Output to_server;  // the client's output
  Output to_client;  // the server's output
  std::string client_data;
  std::string server_data;
  std::vector<std::string> notes;

  // Each pass takes what both ends have pending, delivers it, and queues the replies for the next
  // pass. The loop ends only when neither end has anything to say, so two sessions that kept
  // answering each other would hang the test here.
  void settle(Clock::time_point at = kT0) {
    while (!to_server.wire.empty() || !to_client.wire.empty()) {
      Output a;
      Output b;
      // The exchange empties the queue before delivery, so no byte is delivered twice.
      feed(server, std::exchange(to_server.wire, {}), &b, at);
      feed(client, std::exchange(to_client.wire, {}), &a, at);
      server_data += b.data;
      client_data += a.data;
      // Only notes from delivered bytes are gathered, the client's before the server's in each
      // pass. Line errors in `a` and `b` are dropped, and so is whatever a direct call notes in
      // to_server or to_client.
      notes.insert(notes.end(), a.notes.begin(), a.notes.end());
      notes.insert(notes.end(), b.notes.begin(), b.notes.end());
      to_server.wire += a.wire;
      to_client.wire += b.wire;
    }
  }
  // Both ends start before anything is delivered, so their opening offers cross on the wire.
  void open() {
    client.start(&to_server);
    server.start(&to_client);
    settle();
  }
};

TEST(Rfc2217Escape, DoublesIacInDataAndUndoublesItAcrossReads) {
  std::string wire;
  const uint8_t data[] = {'A', 0xFF, 0xFF, 'B'};
  Session::escape(data, sizeof data, &wire);
  EXPECT_EQ(wire, bytes({'A', 0xFF, 0xFF, 0xFF, 0xFF, 'B'}));

  Session client(Role::kClient, kBound);
  Output out;
  // Feeding single bytes splits each IAC pair over two calls, so the session must remember the
  // first IAC until the second arrives. The six wire bytes come back as the four data bytes.
  for (char c : wire) feed(client, std::string(1, c), &out);  // one byte per read
  EXPECT_EQ(out.data, bytes({'A', 0xFF, 0xFF, 'B'}));
  // A doubled IAC is data and not a command, so it draws no reply.
  EXPECT_TRUE(out.wire.empty());
}

TEST(Rfc2217Negotiation, ClientOffersBinarySgaAndComPort) {
  Session client(Role::kClient, kBound);
  Output out;
  client.start(&out);
  // Binary and SGA are negotiated for both directions, hence a WILL and a DO for each.
  // COM-PORT-OPTION needs only the client's WILL, which the server accepts with a DO.
  EXPECT_EQ(out.wire, bytes({kIac, kWill, kOptionBinary, kIac, kDo, kOptionBinary, kIac, kWill,
                             kOptionSga, kIac, kDo, kOptionSga, kIac, kWill, kOptionComPort}));
  EXPECT_FALSE(client.com_port_agreed());
}

TEST(Rfc2217Negotiation, OtherOptionsAreDeclinedAndCommandsSkipped) {
  Session client(Role::kClient, kBound);
  Output out;
  // DO is declined with WONT and WILL with DONT. IAC 241 carries no option byte, so the 'x' after
  // it must survive as data. The last WONT 24 names an option that is already off and gets no
  // answer, as replying to such messages could set two ends answering forever.
  feed(client, bytes({kIac, kDo, kOptionEcho, kIac, kWill, 24, kIac, 241, 'x', kIac, kWont, 24}),
       &out);
  EXPECT_EQ(out.wire, bytes({kIac, kWont, kOptionEcho, kIac, kDont, 24}));
  EXPECT_EQ(out.data, "x");
}

TEST(Rfc2217Negotiation, ServerRefusingComPortIsNoted) {
  Session client(Role::kClient, kBound);
  Output out;
  client.start(&out);
  // DONT is the server's answer to the client's WILL, and it marks the option as refused rather
  // than just not yet agreed.
  feed(client, bytes({kIac, kDont, kOptionComPort}), &out);
  EXPECT_TRUE(client.com_port_refused());
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_NE(out.notes[0].find("refuses COM-PORT-OPTION"), std::string::npos);
}

TEST(Rfc2217Session, SettingsMadeBeforeAgreementAreHeldAndSentOnce) {
  Wired w;
  w.client.start(&w.to_server);
  w.client.set_baud(1200, kT0, &w.to_server);
  w.client.set_baud(2400, kT0, &w.to_server);  // only the latest goes
  w.client.set_data_size(7, kT0, &w.to_server);
  w.client.set_parity(kParityEven, kT0, &w.to_server);
  w.client.set_stop_size(kStop2, kT0, &w.to_server);
  w.client.set_control(kDtrOn, kT0, &w.to_server);
  w.client.set_control(kRtsOn, kT0, &w.to_server);
  // A request would begin with IAC SB, and no option offer contains the SB byte, so its absence
  // shows that nothing but negotiation has gone out.
  EXPECT_EQ(w.to_server.wire.find(static_cast<char>(kSb)), std::string::npos);
  w.server.start(&w.to_client);
  w.settle();

  EXPECT_TRUE(w.client.com_port_agreed());
  PortSettings expected;
  expected.baud = 2400;
  expected.data_size = 7;
  expected.parity = kParityEven;
  expected.stop_size = kStop2;
  // The test never sets flow control: the client itself asks for none on agreement. DTR and RTS
  // share the SET-CONTROL command but are held separately, so the later RTS does not displace DTR
  // as 2400 baud displaced 1200.
  expected.flow = kFlowNone;
  expected.dtr = true;
  expected.rts = true;
  EXPECT_EQ(w.server.settings(), expected);
  EXPECT_EQ(w.client.modem_state(), 0) << "the server reported its lines, none on";
  EXPECT_FALSE(w.client.next_deadline()) << "every request answered";
  EXPECT_TRUE(w.notes.empty());

  // A repeated setting is not sent again; a changed one is, and the server reports lines.
  w.client.set_control(kDtrOn, kT0, &w.to_server);
  // settle() left this queue empty, so anything found here would come from the repeated DTR
  // setting.
  EXPECT_TRUE(w.to_server.wire.empty());
  w.client.set_control(kBreakOn, kT0, &w.to_server);
  // The server reports a line change unasked, straight into its own output.
  w.server.set_modem_lines(kModemCts | kModemDsr | kModemCd, &w.to_client);
  w.settle();
  EXPECT_TRUE(w.server.settings().break_on);
  EXPECT_EQ(w.client.modem_state(), kModemCts | kModemDsr | kModemCd);
}

TEST(Rfc2217Session, DataWithIacPassesBothWaysBesideRequests) {
  Wired w;
  w.open();
  const uint8_t out[] = {0xFF, 0x00, 0xFF};
  Session::escape(out, sizeof out, &w.to_server.wire);
  // The value goes as 00 00 FF FF, and escaping makes that 00 00 FF FF FF FF on the wire. Without
  // it the server would read the FF bytes as the start of a command.
  w.client.set_baud(0x0000FFFF, kT0, &w.to_server);  // a value holding IAC bytes
  Session::escape(out, sizeof out, &w.to_client.wire);
  w.settle();
  EXPECT_EQ(w.server_data, bytes({0xFF, 0x00, 0xFF}));
  EXPECT_EQ(w.client_data, bytes({0xFF, 0x00, 0xFF}));
  EXPECT_EQ(w.server.settings().baud, 0xFFFFu);
  EXPECT_TRUE(w.notes.empty());
}

TEST(Rfc2217Session, UnansweredRequestIsNotedOnceItsBoundPasses) {
  Session client(Role::kClient, kBound);
  Output out;
  client.start(&out);
  feed(client, bytes({kIac, kDo, kOptionComPort}), &out);  // agreed: flow off goes out
  // Made 10 ms after the flow request, so the two have different deadlines, and answering the
  // first must move next_deadline() to 310 ms after kT0.
  client.set_control(kDtrOn, kT0 + 10ms, &out);
  feed(client, sub({kSetControl + kServerOffset, kFlowNone}), &out);  // flow off answered
  ASSERT_EQ(client.next_deadline(), kT0 + 10ms + kBound);

  // At 309 ms the request is still in time; at 310 ms, exactly its deadline, it counts as late.
  client.expire(kT0 + 10ms + kBound - 1ms, &out);
  EXPECT_TRUE(out.notes.empty());
  client.expire(kT0 + 10ms + kBound, &out);
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_EQ(out.notes[0], "rfc2217: SET-CONTROL DTR-ON not acknowledged within 300 ms");
  // An expired request is forgotten, so it can't be noted a second time.
  EXPECT_FALSE(client.next_deadline());
}

TEST(Rfc2217Session, AnswerWithAnotherValueIsNotedAsRefused) {
  Session client(Role::kClient, kBound);
  Output out;
  client.start(&out);
  feed(client, bytes({kIac, kDo, kOptionComPort}), &out);
  client.set_baud(300, kT0, &out);
  client.set_control(kRtsOn, kT0, &out);
  // Answers of another control group do not settle the RTS request.
  feed(client,
       sub({kSetBaudrate + kServerOffset, 0, 0, 0x04, 0xB0}) +
           sub({kSetControl + kServerOffset, kFlowNone}) +
           sub({kSetControl + kServerOffset, kBreakOff}),
       &out);
  ASSERT_EQ(out.notes.size(), 1u);
  // The answer bytes 00 00 04 B0 are 1200, most significant byte first, against the 300 asked for.
  EXPECT_EQ(out.notes[0], "rfc2217: SET-BAUDRATE 300 refused: the server took 1200");
  // The refusal already settled the baud request, so of the two requests made at kT0 only RTS is
  // left to expire.
  client.expire(kT0 + kBound, &out);
  ASSERT_EQ(out.notes.size(), 2u);
  EXPECT_EQ(out.notes[1], "rfc2217: SET-CONTROL RTS-ON not acknowledged within 300 ms");
}

// The client asks for the port's receive errors on agreement; reported ones are placed
// against the data that follows and noted for the trace, and the server's flow control
// suspends and resumes our output.
TEST(Rfc2217Session, LineStateAndFlowControlFromTheServer) {
  Session client(Role::kClient, kBound);
  Output out;
  client.start(&out);
  feed(client, bytes({kIac, kDo, kOptionComPort}), &out);
  EXPECT_NE(out.wire.find(sub({kSetLinestateMask, kLineErrors})), std::string::npos);
  // Cleared so that the error positions below count from the "ab" of the next feed.
  out = {};
  feed(client,
       "ab" + sub({kNotifyLinestate + kServerOffset, kLineFraming | kLineBreak}) + "c" +
           sub({kNotifyLinestate + kServerOffset, 0x61}) + "d" +
           sub({kNotifyLinestate + kServerOffset, kLineParity}),
       &out);
  EXPECT_EQ(out.data, "abcd");
  ASSERT_EQ(out.line_errors.size(), 2u) << "data ready and the empty registers are no errors";
  // Positions are offsets into out.data: two bytes had arrived before the report, so it belongs to
  // index 2, the 'c'.
  EXPECT_EQ(out.line_errors[0].at, 2u);
  EXPECT_EQ(out.line_errors[0].errors, kLineFraming | kLineBreak);
  // Here the offset equals the size of the data, so code using it must not index out.data with it
  // unchecked.
  EXPECT_EQ(out.line_errors[1].at, 4u) << "a byte still to come";
  EXPECT_EQ(out.notes, (std::vector<std::string>{
                           "rfc2217: the server's port received a break and a framing error",
                           "rfc2217: the server's port received a parity error"}));

  out = {};
  EXPECT_FALSE(client.output_suspended());
  feed(client, sub({kFlowcontrolSuspend + kServerOffset}), &out);
  EXPECT_TRUE(client.output_suspended());
  feed(client, sub({kFlowcontrolResume + kServerOffset}), &out);
  EXPECT_FALSE(client.output_suspended());
  EXPECT_EQ(out.notes, (std::vector<std::string>{"rfc2217: the server suspends our output",
                                                 "rfc2217: the server resumes our output"}));
}

TEST(Rfc2217Server, AnswersQueriesWithTheValueItHolds) {
  Session server(Role::kServer, kBound, "unit");
  Output out;
  server.start(&out);
  feed(server, bytes({kIac, kWill, kOptionComPort}), &out);
  out.wire.clear();
  // The rows run in order against one server, so a value set by one row holds for those after it.
  // A baud rate of 0 asks instead of setting, and gets 0x2580, the 9600 the server starts with. An
  // empty answer means that the server must stay silent.
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {sub({kSignature}), sub({kSignature + kServerOffset, 'u', 'n', 'i', 't'})},
      {sub({kSetBaudrate, 0, 0, 0, 0}), sub({kSetBaudrate + kServerOffset, 0, 0, 0x25, 0x80})},
      {sub({kSetDatasize, 9}), sub({kSetDatasize + kServerOffset, 8})},  // 9 bits: kept 8
      {sub({kSetParity, kAsk}), sub({kSetParity + kServerOffset, kParityNone})},
      {sub({kSetStopsize, kStop1Half}), sub({kSetStopsize + kServerOffset, kStop1Half})},
      {sub({kSetControl, kAskDtr}), sub({kSetControl + kServerOffset, kDtrOff})},
      {sub({kSetControl, kFlowXonXoff}), sub({kSetControl + kServerOffset, kFlowXonXoff})},
      {sub({kPurgeData, 3}), sub({kPurgeData + kServerOffset, 3})},
      {sub({kNotifyModemstate}), sub({kNotifyModemstate + kServerOffset, 0})},
      {sub({kFlowcontrolSuspend}), ""},
  };
  for (const auto& c : cases) {
    // A fresh Output for each row keeps earlier answers out of the comparison.
    Output answer;
    feed(server, c.request, &answer);
    EXPECT_EQ(answer.wire, c.answer) << testing::PrintToString(c.request);
  }
}

TEST(Rfc2217Server, DropsAnOverlongSubnegotiationAndReadsOn) {
  Session server(Role::kServer, kBound);
  Output out;
  std::string wire = bytes({kIac, kSb, kOptionComPort, kSetDatasize});
  wire += std::string(200, '\x07');
  // The IAC SE must still end the dropped block, or the valid request and the "ok" after it would
  // be swallowed as well.
  wire += bytes({kIac, kSe}) + sub({kSetDatasize, 7}) + "ok";
  feed(server, wire, &out);
  EXPECT_EQ(server.settings().data_size, 7);
  EXPECT_EQ(out.data, "ok");
}

}  // namespace
}  // namespace rfc2217
