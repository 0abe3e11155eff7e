// Frames and messages: protocol errors with their close codes, fragments,
// streaming UTF-8, the limits, the close procedure and the server's frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "service/websocket_harness.h"

namespace plintera::testing {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload += reason;
  return payload;
}

using WebSocketFramesTest = WebSocketFixture;

// The events as `describe` has them, without the progress of uploads.
std::vector<std::string> messages(const std::vector<driver::WebSocketEvent>& events) {
  std::vector<std::string> lines = describe(events);
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("progress "); });
  return lines;
}

TEST_F(WebSocketFramesTest, ClosesOnProtocolErrorsWithCodeAndReason) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;
    const char* reason;
  };
  std::string top_bit_length = "\x82\xFF";
  top_bit_length += std::string("\x80\x00\x00\x00\x00\x01\x00\x00", 8) + "abcd";
  const Case cases[] = {
      {"unmasked", "\x81\x02hi", 1002, "Invalid frame header"},
      {"RSV1", client_frame(0xC1, "x"), 1002, "Invalid frame header"},
      {"RSV3", client_frame(0x91, "x"), 1002, "Invalid frame header"},
      {"opcode 3", client_frame(0x83, "x"), 1002, "Invalid frame header"},
      {"opcode 11", client_frame(0x8B, "x"), 1002, "Invalid frame header"},
      {"ping without FIN", client_frame(0x09, "x"), 1002, "Invalid frame header"},
      {"ping of 126 bytes", client_frame(0x89, std::string(126, 'p')), 1002, "Invalid frame header"},
      {"close of 126 bytes, first two bytes only", std::string("\x88\xFE", 2), 1002, "Invalid frame header"},
      {"16-bit length for 100 bytes", client_frame(0x82, std::string(100, 'n'), 126), 1002,
       "Noncanonical frame length"},
      {"64-bit length for 65,535 bytes", client_frame(0x82, std::string(65'535, 'n'), 127), 1002,
       "Noncanonical frame length"},
      {"64-bit length with the top bit", top_bit_length, 1002, "Noncanonical frame length"},
      {"stray continuation", client_frame(0x80, "x"), 1002, "Invalid message continuation"},
      {"text inside a binary message", client_frame(0x02, "a") + client_frame(0x81, "b"), 1002,
       "Invalid message continuation"},
      {"C0 80", client_frame(0x81, "a\xC0\x80"), 1007, "Invalid message UTF-8"},
      {"surrogate", client_frame(0x81, "\xED\xA0\x80"), 1007, "Invalid message UTF-8"},
      {"above U+10FFFF", client_frame(0x81, "\xF4\x90\x80\x80"), 1007, "Invalid message UTF-8"},
      {"bad byte in a later fragment", client_frame(0x01, "ok") + client_frame(0x80, "\xFF"), 1007,
       "Invalid message UTF-8"},
      {"ends inside a sequence", client_frame(0x81, "\xE2"), 1007, "Incomplete message UTF-8"},
      {"close with one byte", client_frame(0x88, "\x03"), 1002, "Invalid close payload"},
      {"close reason not UTF-8", client_close(1000, "\xC3"), 1007, "Invalid close reason UTF-8"},
      {"text of 262,145 bytes, header only", client_header(0x81, 262'145), 1009,
       "Text message exceeds 256 KiB limit"},
      {"fragmented text over 256 KiB",
       client_frame(0x01, std::string(200'000, 't')) + client_header(0x80, 62'145), 1009,
       "Text message exceeds 256 KiB limit"},
      {"frame above the frame limit", client_header(0x82, 104'923'139), 1009,
       "Frame exceeds 100 MiB input plus metadata limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenClient opened = open();
    deliver(*opened.client, c.bytes);
    poll(2);
    EXPECT_EQ(opened.client->read(), server_close(c.code, c.reason));
    EXPECT_TRUE(opened.client->ended());
    EXPECT_THAT(describe(take_events()),
                ElementsAre("closed " + std::to_string(opened.id) + " WebSocket close " +
                            std::to_string(c.code) + ": " + c.reason));
  }
}

TEST_F(WebSocketFramesTest, ChecksCloseCodesFromThePeer) {
  struct Case {
    const char* name;
    std::string payload;
    std::string reply;
    const char* event;
  };
  const Case cases[] = {
      {"1000 with reason", close_payload(1000, "bye"), server_close(1000, "bye"),
       "WebSocket close 1000: bye"},
      {"empty", "", std::string("\x88\x00", 2), "WebSocket close 1000"},
      {"3000 without reason", close_payload(3000, ""), server_close(3000, ""), "WebSocket close 3000"},
      {"4999 with UTF-8 reason", close_payload(4999, "f\xC3\xA9"), server_close(4999, "f\xC3\xA9"),
       "WebSocket close 4999: f\xC3\xA9"},
      {"1014", close_payload(1014, ""), server_close(1014, ""), "WebSocket close 1014"},
      {"999", close_payload(999, ""), server_close(1002, "Invalid close code"),
       "WebSocket close 1002: Invalid close code"},
      {"1004", close_payload(1004, ""), server_close(1002, "Invalid close code"),
       "WebSocket close 1002: Invalid close code"},
      {"1005", close_payload(1005, ""), server_close(1002, "Invalid close code"),
       "WebSocket close 1002: Invalid close code"},
      {"1006", close_payload(1006, ""), server_close(1002, "Invalid close code"),
       "WebSocket close 1002: Invalid close code"},
      {"1015", close_payload(1015, ""), server_close(1002, "Invalid close code"),
       "WebSocket close 1002: Invalid close code"},
      {"2999", close_payload(2999, ""), server_close(1002, "Invalid close code"),
       "WebSocket close 1002: Invalid close code"},
      {"5000", close_payload(5000, ""), server_close(1002, "Invalid close code"),
       "WebSocket close 1002: Invalid close code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenClient opened = open();
    // Nothing after the close frame is parsed.
    opened.client->send_some(client_frame(0x88, c.payload) + client_frame(0x81, "after"));
    poll(2);
    EXPECT_EQ(opened.client->read(), c.reply);
    EXPECT_TRUE(opened.client->ended());
    EXPECT_THAT(describe(take_events()), ElementsAre("closed " + std::to_string(opened.id) + " " + c.event));
  }
}

TEST_F(WebSocketFramesTest, AssemblesFragmentsAndAnswersPingsBetweenThem) {
  OpenClient opened = open();
  opened.client->send_some(client_frame(0x01, "Hel") + client_frame(0x89, "are you there") +
                           client_frame(0x00, "lo \xE2\x82") + client_frame(0x8A, "unsolicited") +
                           client_frame(0x80, "\xAC!"));
  poll(2);
  EXPECT_THAT(describe(take_events()), ElementsAre("text 1 Hello \xE2\x82\xAC!"));
  EXPECT_EQ(opened.client->read(), server_frame(10, "are you there"));
  // A binary message of empty fragments is an empty message.
  opened.client->send_some(client_frame(0x02, "") + client_frame(0x80, ""));
  poll();
  EXPECT_THAT(describe(take_events()), ElementsAre("binary 1 0 bytes"));
}

TEST_F(WebSocketFramesTest, UnmasksAndChecksUtf8AcrossReads) {
  OpenClient opened = open();
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80x";  // 2-, 3- and 4-byte characters
  }
  const std::string bytes = client_frame(0x81, text, 0, {0x01, 0x80, 0xFE, 0x7F});
  // Seven-byte pieces split the header, the key and every character.
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    opened.client->send_some(bytes.substr(at, 7));
    poll();
  }
  const auto events_now = take_events();
  ASSERT_FALSE(events_now.empty());
  EXPECT_EQ(events_now.back().kind, driver::WebSocketEvent::Kind::text);
  EXPECT_EQ(events_now.back().payload, text);
  for (std::size_t i = 0; i + 1 < events_now.size(); ++i) {
    EXPECT_EQ(events_now[i].kind, driver::WebSocketEvent::Kind::progress);
  }
}

// A header that arrives before its payload makes the server read the payload
// straight into the message; the bytes and checks must be the same.
TEST_F(WebSocketFramesTest, PayloadAfterItsHeaderGoesStraightIntoTheMessage) {
  OpenClient opened = open();
  server.admit(opened.id);
  // Two frames of 3 MiB and 2 MiB: the message buffer grows past 4 MiB.
  std::string first(3 * 1024 * 1024, '\0');
  std::string second(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < first.size(); ++i) {
    first[i] = static_cast<char>(i * 7 + i / 251);
  }
  for (std::size_t i = 0; i < second.size(); ++i) {
    second[i] = static_cast<char>(i * 13 + 5);
  }
  for (const auto& [opcode, payload] : {std::pair{0x02, &first}, std::pair{0x80, &second}}) {
    const std::string bytes = client_frame(static_cast<std::uint8_t>(opcode), *payload);
    const std::size_t header = bytes.size() - payload->size();
    deliver(*opened.client, bytes.substr(0, header));
    deliver(*opened.client, std::string_view(bytes).substr(header));
  }
  poll(2);
  auto events_now = take_events();
  ASSERT_FALSE(events_now.empty());
  EXPECT_EQ(events_now.back().kind, driver::WebSocketEvent::Kind::binary);
  EXPECT_TRUE(events_now.back().payload == first + second);

  // A byte that breaks UTF-8 in such a read closes at once, with no message.
  const std::string text = client_frame(0x81, "ab\xC0\x80");
  deliver(*opened.client, text.substr(0, 6));
  deliver(*opened.client, text.substr(6));
  poll(2);
  EXPECT_EQ(opened.client->read(), server_close(1007, "Invalid message UTF-8"));
  EXPECT_TRUE(opened.client->ended());
  events_now = take_events();
  ASSERT_FALSE(events_now.empty());
  EXPECT_EQ(describe({events_now.back()}),
            std::vector<std::string>{"closed " + std::to_string(opened.id) +
                                     " WebSocket close 1007: Invalid message UTF-8"});
}

TEST_F(WebSocketFramesTest, DeliversTheLargestTextAndTheMostFrames) {
  OpenClient opened = open();
  const std::string text(262'144, 'T');
  deliver(*opened.client, client_frame(0x81, text));
  poll();
  auto delivered = take_events();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.back().kind, driver::WebSocketEvent::Kind::text);
  EXPECT_EQ(delivered.back().payload, text);

  std::string frames = client_frame(0x02, "0");
  for (int i = 1; i < 4095; ++i) {
    frames += client_frame(0x00, "1");
  }
  frames += client_frame(0x80, "2");
  deliver(*opened.client, frames);
  poll(4096 / 32 + 1);  // at most 32 frames per poll
  delivered = take_events();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.back().kind, driver::WebSocketEvent::Kind::binary);
  EXPECT_EQ(delivered.back().payload, "0" + std::string(4094, '1') + "2");

  // The 4,097th frame is refused at its header.
  frames.resize(frames.size() - client_frame(0x80, "2").size());
  frames += client_frame(0x00, "1") + client_header(0x80, 1);
  deliver(*opened.client, frames);
  poll(4096 / 32 + 2);
  EXPECT_EQ(opened.client->read(), server_close(1009, "Message exceeds configured limit"));
  EXPECT_EQ(describe(take_events()).back(),
            "closed 1 WebSocket close 1009: Message exceeds configured limit");
}

TEST_F(WebSocketFramesTest, AMessageThatDoesNotFitBesideOthersIsDroppedAndItsClientStaysOpen) {
  // Declared frames reserve memory at their header. Messages past the
  // control size may hold all but the 16 MiB kept for control messages:
  // three holders (the first the machine owner's, the others within what
  // other users may hold) leave 811,964 bytes of that, and a fourth large
  // header is refused outright.
  OpenClient first = open();
  OpenClient second = open();
  OpenClient third = open();
  OpenClient page = open();
  for (const OpenClient* opened : {&first, &second, &third, &page}) {
    server.admit(opened->id);
  }
  server.machine_owner(first.id, true);
  first.client->send_some(client_header(0x82, 104'923'138));
  second.client->send_some(client_header(0x82, 104'923'138));
  third.client->send_some(client_header(0x82, 41'000'000));
  poll();
  EXPECT_THAT(describe(take_events()), UnorderedElementsAre("progress 1", "progress 2", "progress 3"));
  const std::string refused = "refused 4 " + std::string(driver::kWebSocketMemoryRefusal);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"one frame larger than the room", client_frame(0x82, std::string(2'000'000, 'u'))},
      {"fragments that outgrow the room", client_frame(0x02, std::string(600'000, 'u')) +
                                              client_frame(0x00, std::string(600'000, 'v')) +
                                              client_frame(0x80, std::string(10, 'w'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is read to its end and dropped; the page hears why, stays
    // open, and what it sends next is read.
    deliver(*page.client, c.bytes + client_frame(0x81, R"({"action":"softReset"})"));
    poll(4);
    EXPECT_THAT(describe(take_events()), ElementsAre(refused, R"(text 4 {"action":"softReset"})"));
    EXPECT_FALSE(page.client->ended());
  }
  // Control messages never wait for what large ones hold or declare.
  deliver(*page.client, client_frame(0x82, std::string(65'536, 's')));
  poll(2);
  EXPECT_THAT(describe(take_events()), ElementsAre("binary 4 65536 bytes"));
  // Once another user's holder is gone the large message is taken.
  second.client->close();
  poll();
  take_events();
  deliver(*page.client, client_frame(0x82, std::string(2'000'000, 'u')));
  poll(2);
  EXPECT_THAT(describe(take_events()), ElementsAre("binary 4 2000000 bytes"));
}

// Another user's uploads, declared or arriving, never refuse a page's
// control message (a stop, up to 64 KiB), and a refused upload stores none
// of its bytes: it costs the others nothing while it arrives, and it keeps
// its connection alive (progress) until it ends as `refused`.
TEST_F(WebSocketFramesTest, UploadsHeldDeclaredOrRefusedNeverRefuseAControlMessage) {
  OpenClient first = open();
  OpenClient second = open();
  OpenClient third = open();
  OpenClient page = open();
  OpenClient refused_upload = open();
  OpenClient fitting_upload = open();
  OpenClient fourth = open();
  for (const OpenClient* opened :
       {&first, &second, &third, &page, &refused_upload, &fitting_upload, &fourth}) {
    server.admit(opened->id);
  }
  server.machine_owner(first.id, true);
  // Headers alone fill what messages past the control size may hold:
  // 2 x 104,923,138 + 41,811,964 bytes are the 240 MiB (the owner's
  // first, the others' all they may hold together).
  first.client->send_some(client_header(0x82, 104'923'138));
  second.client->send_some(client_header(0x82, 104'923'138));
  third.client->send_some(client_header(0x82, 41'811'964));
  poll();
  EXPECT_THAT(describe(take_events()), UnorderedElementsAre("progress 1", "progress 2", "progress 3"));
  const std::string stop = R"({"action":"pause"})";
  deliver(*page.client, client_frame(0x81, stop) + client_frame(0x82, std::string(65'536, 'c')) +
                            client_frame(0x82, std::string(65'537, 'd')));
  poll(2);
  const std::string refused = std::string(driver::kWebSocketMemoryRefusal);
  EXPECT_THAT(messages(take_events()),
              ElementsAre("text 4 " + stop, "binary 4 65536 bytes", "refused 4 " + refused));

  // The third holder leaves and a fourth declares all but 5,000,000 bytes
  // of what it held; a 6,000,000-byte upload is refused at its header and
  // 5,500,000 bytes of it arrive, each read keeping the connection from
  // counting as silent.
  third.client->close();
  bool third_closed = false;
  for (int polls = 0; polls < 1000 && !third_closed; ++polls) {
    poll();
    for (const driver::WebSocketEvent& event : take_events()) {
      third_closed =
          third_closed || (event.kind == driver::WebSocketEvent::Kind::closed && event.client_id == third.id);
    }
  }
  ASSERT_TRUE(third_closed);
  fourth.client->send_some(client_header(0x82, 36'811'964));
  poll();
  EXPECT_THAT(describe(take_events()), ElementsAre("progress 7"));
  const std::string upload_frame = client_frame(0x82, std::string(6'000'000, 'u'));
  const std::size_t arrived = 14 + 5'500'000;
  deliver(*refused_upload.client, std::string_view(upload_frame).substr(0, arrived));
  poll(2);
  const std::vector<std::string> arriving = describe(take_events());
  EXPECT_FALSE(arriving.empty());
  EXPECT_THAT(arriving, Each("progress 5"));
  // None of that is stored: a 4,000,000-byte message of another client
  // fits, and the page's stop goes through.
  deliver(*fitting_upload.client, client_frame(0x82, std::string(4'000'000, 'f')));
  deliver(*page.client, client_frame(0x81, stop));
  poll(2);
  EXPECT_THAT(messages(take_events()), UnorderedElementsAre("binary 6 4000000 bytes", "text 4 " + stop));
  // The refused upload ends as `refused`; its connection stays open.
  deliver(*refused_upload.client, std::string_view(upload_frame).substr(arrived));
  poll(2);
  EXPECT_THAT(messages(take_events()), ElementsAre("refused 5 " + refused));
  EXPECT_FALSE(refused_upload.client->ended());
}

// A message refused at a later fragment gives back what its earlier
// fragments held, at once, and stores none of what follows: beside another
// user's declared upload, exactly the room that is left stays free for
// another message while the refused one is still arriving.
TEST_F(WebSocketFramesTest, AMessageRefusedAtALaterFragmentHoldsNothingWhileItArrives) {
  OpenClient holder = open();
  OpenClient fragmented = open();
  OpenClient next = open();
  OpenClient second_holder = open();
  for (const OpenClient* opened : {&holder, &fragmented, &next, &second_holder}) server.admit(opened->id);
  // Other users may hold 104,923,138 + 41,811,964 bytes together; two
  // declared uploads leave 3,000,000 of them.
  holder.client->send_some(client_header(0x82, 104'923'138));
  second_holder.client->send_some(client_header(0x82, 41'811'964 - 3'000'000));
  poll();
  EXPECT_THAT(describe(take_events()), UnorderedElementsAre("progress 1", "progress 4"));
  // A first fragment of 2,000,000 bytes fits and is stored; the next one
  // declares 2,000,000 more, past the room, and the message is refused.
  deliver(*fragmented.client, client_frame(0x02, std::string(2'000'000, 'a')));
  deliver(*fragmented.client, client_header(0x00, 2'000'000));
  poll();
  take_events();
  // The whole room is free again: a 3,000,000-byte message fits.
  deliver(*next.client, client_frame(0x82, std::string(3'000'000, 'n')));
  poll(2);
  EXPECT_THAT(messages(take_events()), ElementsAre("binary 3 3000000 bytes"));
  // The refused message's bytes pass through and are dropped; it ends as
  // `refused` and its connection is read on.
  deliver(*fragmented.client, std::string(2'000'000, 'b') + client_frame(0x80, "end") +
                                  client_frame(0x81, R"({"action":"pause"})"));
  poll(2);
  EXPECT_THAT(messages(take_events()),
              ElementsAre("refused 2 " + std::string(driver::kWebSocketMemoryRefusal),
                          std::string("text 2 ") + R"({"action":"pause"})"));
  EXPECT_FALSE(fragmented.client->ended());
}

// Other users' uploads, declared or arriving, may fill only what leaves
// room for one message of the frame limit: the machine owner's largest
// upload always fits beside them, while the whole pool still bounds what
// is held (a second large message of the owner is refused once it is full).
TEST_F(WebSocketFramesTest, OtherUsersUploadsNeverRefuseTheOwnersLargestUpload) {
  OpenClient first = open();
  OpenClient second = open();
  OpenClient third = open();
  OpenClient owner = open();
  OpenClient owner_again = open();
  for (const OpenClient* opened : {&first, &second, &third, &owner, &owner_again}) {
    server.admit(opened->id);
  }
  server.machine_owner(owner.id, true);
  server.machine_owner(owner_again.id, true);
  const std::string refused = "refused 3 " + std::string(driver::kWebSocketMemoryRefusal);
  // 104,923,138 + 41,811,964 bytes are all that other users may hold.
  first.client->send_some(client_header(0x82, 104'923'138));
  second.client->send_some(client_header(0x82, 41'811'964));
  poll();
  EXPECT_THAT(describe(take_events()), UnorderedElementsAre("progress 1", "progress 2"));
  // A third upload of theirs is refused although the pool has room.
  deliver(*third.client, client_frame(0x82, std::string(2'000'000, 'u')));
  poll(2);
  EXPECT_THAT(describe(take_events()), ElementsAre(refused));
  // The owner's upload of the frame limit is taken, and then fills the pool.
  owner.client->send_some(client_header(0x82, 104'923'138));
  poll();
  EXPECT_THAT(describe(take_events()), ElementsAre("progress 4"));
  deliver(*owner_again.client, client_frame(0x82, std::string(2'000'000, 'o')));
  poll(2);
  EXPECT_THAT(describe(take_events()),
              ElementsAre("refused 5 " + std::string(driver::kWebSocketMemoryRefusal)));
}

// When the machine changes hands, the old owner's messages in progress
// count in the other users' share from then on. Where they would leave the
// new owner less than its largest upload, the old owner's own messages are
// refused (largest first, only as many as that takes): its bytes are freed
// and it hears so when the message ends. What other users held before is
// kept, and the pool still bounds the total.
struct OwnerChange {
  const char* name;
  // Declared by a second user beside another user's upload of the frame
  // limit; 41,811,964 fills what other users may hold.
  std::uint64_t other_upload;
  // The old owner's messages in progress, one a connection.
  std::vector<std::uint64_t> old_owner;
  // The first message arrives as a stored first fragment of 1,000,000 bytes
  // and the header of the rest; otherwise each is a declared header alone.
  bool fragments;
  enum class Next { new_owner, nobody_then_new_owner, the_other_uploader } next;
  // Per old-owner connection: its message ends as `refused`.
  std::vector<bool> refused;
};

void PrintTo(const OwnerChange& change, std::ostream* out) {
  *out << change.name;
}

class WebSocketOwnerChangeTest : public WebSocketFixture, public ::testing::WithParamInterface<OwnerChange> {
 protected:
  // Polls until `count` events other than progress arrived, and returns them.
  std::vector<std::string> await_messages(std::size_t count) {
    std::vector<std::string> seen;
    for (int polls = 0; polls < 2000 && seen.size() < count; ++polls) {
      poll();
      for (std::string& line : messages(take_events())) seen.push_back(std::move(line));
    }
    return seen;
  }
};

TEST_P(WebSocketOwnerChangeTest, TheNewOwnersLargestUploadFitsAndOnlyTheOldOwnersMessagesGive) {
  const OwnerChange& c = GetParam();
  constexpr std::uint64_t largest = 104'923'138;
  const std::string refusal(driver::kWebSocketMemoryRefusal);
  std::vector<OpenClient> old_owner;
  for (std::size_t i = 0; i < c.old_owner.size(); ++i) old_owner.push_back(open());
  OpenClient uploader = open();
  OpenClient second_uploader = open();
  OpenClient new_owner = open();
  OpenClient new_owner_again = open();
  for (const OpenClient* opened : {&uploader, &second_uploader, &new_owner, &new_owner_again}) {
    server.admit(opened->id);
  }
  for (const OpenClient& opened : old_owner) {
    server.admit(opened.id);
    server.machine_owner(opened.id, true);
  }
  uploader.client->send_some(client_header(0x82, largest));
  second_uploader.client->send_some(client_header(0x82, c.other_upload));
  poll();
  // Each old-owner message: what arrives before the change and the rest.
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < c.old_owner.size(); ++i) {
    std::string before;
    std::uint64_t remaining = c.old_owner[i];
    if (c.fragments && i == 0) {
      before = client_frame(0x02, std::string(1'000'000, 'f'));
      remaining -= 1'000'000;
    }
    std::string last = client_frame(before.empty() ? 0x82 : 0x80, std::string(remaining, 'o'));
    before += last.substr(0, 14);
    rest.push_back(last.substr(14));
    deliver(*old_owner[i].client, before);
  }
  poll();
  ASSERT_THAT(messages(take_events()), ::testing::IsEmpty());

  for (const OpenClient& opened : old_owner) server.machine_owner(opened.id, false);
  if (c.next == OwnerChange::Next::nobody_then_new_owner) poll();
  if (c.next == OwnerChange::Next::the_other_uploader) server.machine_owner(uploader.id, true);
  server.machine_owner(new_owner.id, true);
  server.machine_owner(new_owner_again.id, true);

  // A message past the control size of the new owner: it fits, unless the
  // new owner's upload of the frame limit is already in progress and the
  // pool is full.
  const std::string past_control(65'537, 'n');
  deliver(*new_owner.client, client_frame(0x82, past_control));
  const bool owner_upload_in_progress = c.next == OwnerChange::Next::the_other_uploader;
  const std::string id = std::to_string(new_owner.id);
  EXPECT_THAT(await_messages(1), ElementsAre(owner_upload_in_progress ? "refused " + id + " " + refusal
                                                                      : "binary " + id + " 65537 bytes"));
  if (!owner_upload_in_progress) {
    // The new owner's upload of the frame limit fits and fills the pool.
    new_owner.client->send_some(client_header(0x82, largest));
    poll();
    EXPECT_THAT(describe(take_events()), ElementsAre("progress " + id));
    deliver(*new_owner_again.client, client_frame(0x82, past_control));
    EXPECT_THAT(await_messages(1),
                ElementsAre("refused " + std::to_string(new_owner_again.id) + " " + refusal));
  }

  // The old owner's messages end: refused ones as `refused`, with their
  // connections open; kept ones whole.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < c.old_owner.size(); ++i) {
    deliver(*old_owner[i].client, rest[i]);
    const std::string sender = std::to_string(old_owner[i].id);
    expected.push_back(c.refused[i] ? "refused " + sender + " " + refusal
                                    : "binary " + sender + " " + std::to_string(c.old_owner[i]) + " bytes");
  }
  EXPECT_THAT(await_messages(expected.size()), UnorderedElementsAreArray(expected));
  for (const OpenClient& opened : old_owner) EXPECT_FALSE(opened.client->ended());
}

using Next = OwnerChange::Next;
const OwnerChange kOwnerChanges[] = {
    {"declared header", 41'811'964, {104'923'138}, false, Next::new_owner, {true}},
    {"stored first fragment and declared rest", 41'811'964, {104'923'138}, true, Next::new_owner, {true}},
    {"no owner in between", 41'811'964, {104'923'138}, false, Next::nobody_then_new_owner, {true}},
    {"two old-owner connections, both in the way",
     41'811'964,
     {52'461'569, 52'461'569},
     false,
     Next::new_owner,
     {true, true}},
    {"two old-owner connections, the larger in the way",
     31'811'964,
     {94'923'138, 10'000'000},
     false,
     Next::new_owner,
     {true, false}},
    {"old owner's message just fits beside the others",
     1'811'964,
     {40'000'000},
     false,
     Next::new_owner,
     {false}},
    {"the other uploader becomes the owner",
     41'811'964,
     {104'923'138},
     false,
     Next::the_other_uploader,
     {false}}};

INSTANTIATE_TEST_SUITE_P(OwnerChanges, WebSocketOwnerChangeTest, ::testing::ValuesIn(kOwnerChanges),
                         [](const ::testing::TestParamInfo<OwnerChange>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The application parses every text it is handed on its one loop, so the
// texts one poll hands over are bounded in total: other pages sending
// requests as large as a text may be, or many just under the control size,
// hand over a share a poll, in order and in turn, while a page's stop is
// handed over in the first poll it arrives in.
TEST_F(WebSocketFramesTest, APollHandsOverABoundedShareOfTextsAndEveryPagesFirstMessage) {
  const std::string stop = R"({"action":"pause"})";
  struct Case {
    const char* name;
    std::size_t size;
    int count;
  };
  for (const Case& c : {Case{"largest texts", 262'144, 3}, Case{"texts of the control size", 65'536, 10}}) {
    SCOPED_TRACE(c.name);
    std::vector<OpenClient> flooders;
    std::vector<std::string> floods;
    for (int i = 0; i < 6; ++i) {
      flooders.push_back(open());
      server.admit(flooders.back().id);
      std::string flood;
      for (int k = 0; k < c.count; ++k) flood += client_frame(0x81, std::string(c.size - 1, 'a' + k) + "!");
      floods.push_back(std::move(flood));
    }
    OpenClient page = open();
    server.admit(page.id);
    poll();
    take_events();
    std::vector<std::string_view> unsent(floods.begin(), floods.end());
    for (std::size_t i = 0; i < flooders.size(); ++i)
      unsent[i].remove_prefix(flooders[i].client->send_some(unsent[i]));
    ASSERT_EQ(page.client->send_some(client_frame(0x81, stop)), client_frame(0x81, stop).size());

    std::map<std::uint64_t, int> received;
    bool stop_seen = false;
    const auto all_received = [&] {
      return std::all_of(flooders.begin(), flooders.end(),
                         [&](const OpenClient& flooder) { return received[flooder.id] == c.count; });
    };
    for (int polls = 0; polls < 200 && !all_received(); ++polls) {
      poll();
      std::uint64_t texts = 0;
      for (const driver::WebSocketEvent& event : take_events()) {
        if (event.kind != driver::WebSocketEvent::Kind::text) continue;
        if (event.client_id == page.id) {
          EXPECT_EQ(event.payload, stop);
          EXPECT_EQ(polls, 0) << "the page's stop waited for other pages' texts";
          stop_seen = true;
          continue;
        }
        texts += event.payload.size();
        // Each page's texts are taken in turn with the others': none waits
        // while another page's texts keep coming.
        if (received[event.client_id] == 0) {
          EXPECT_LE(polls, static_cast<int>(flooders.size()) + 1);
        }
        const int k = received[event.client_id]++;
        EXPECT_EQ(event.payload, std::string(c.size - 1, 'a' + k) + "!");  // in order, none lost
      }
      // The largest text over the share, and a short message a page.
      EXPECT_LE(texts, 262'144 + 65'536 + flooders.size() * 16'384) << "poll " << polls;
      for (std::size_t i = 0; i < flooders.size(); ++i) {
        unsent[i].remove_prefix(flooders[i].client->send_some(unsent[i]));
      }
    }
    EXPECT_TRUE(stop_seen);
    for (const OpenClient& flooder : flooders) EXPECT_EQ(received[flooder.id], c.count);
    for (OpenClient& flooder : flooders) flooder.client->close();
    page.client->close();
    poll(3);
    take_events();
  }
}

TEST_F(WebSocketFramesTest, TakesAtMostOneMebibytePerMessageBeforeAuthentication) {
  const std::string reason = "Message exceeds 1 MiB limit before authentication";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case refused[] = {
      {"binary frame of 1 MiB + 1, header only", client_header(0x82, 1'048'577)},
      {"fragments over 1 MiB", client_frame(0x02, std::string(600'000, 'f')) + client_header(0x80, 448'577)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    OpenClient opened = open();
    deliver(*opened.client, c.bytes);
    poll(2);
    EXPECT_EQ(opened.client->read(), server_close(1009, reason));
    EXPECT_TRUE(opened.client->ended());
    EXPECT_THAT(describe(take_events()),
                ElementsAre("closed " + std::to_string(opened.id) + " WebSocket close 1009: " + reason));
  }

  // Exactly 1 MiB is taken; once admitted, the client may send more.
  OpenClient opened = open();
  const std::string half(524'288, 'h');
  deliver(*opened.client, client_frame(0x02, half) + client_frame(0x80, half));
  poll(2);
  auto delivered = take_events();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.back().kind, driver::WebSocketEvent::Kind::binary);
  EXPECT_EQ(delivered.back().payload.size(), 1'048'576u);
  server.admit(opened.id);
  deliver(*opened.client, client_frame(0x82, std::string(2'097'152, 'a')));
  poll(2);
  delivered = take_events();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.back().kind, driver::WebSocketEvent::Kind::binary);
  EXPECT_EQ(delivered.back().payload, std::string(2'097'152, 'a'));
  EXPECT_FALSE(opened.client->ended());
}

TEST_F(WebSocketFramesTest, UnauthenticatedClientsCannotHoldTheReceiveBudget) {
  // Two clients that never authenticate declare 100 MiB frames and trickle
  // bytes: each is refused at its header and reserves nothing.
  OpenClient holders[] = {open(), open()};
  for (OpenClient& holder : holders) {
    holder.client->send_some(client_header(0x82, 104'857'600) + "abcd");
  }
  poll(2);
  for (OpenClient& holder : holders) {
    EXPECT_EQ(holder.client->read(), server_close(1009, "Message exceeds 1 MiB limit before authentication"));
  }
  EXPECT_THAT(describe(take_events()),
              UnorderedElementsAre(
                  "closed 1 WebSocket close 1009: Message exceeds 1 MiB limit before authentication",
                  "closed 2 WebSocket close 1009: Message exceeds 1 MiB limit before authentication"));
  // Meanwhile an authenticated client's 60 MiB upload arrives whole.
  OpenClient uploader = open();
  server.admit(uploader.id);
  std::string upload(60 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < upload.size(); i += 4096) {
    upload[i] = static_cast<char>(i / 4096);
  }
  deliver(*uploader.client, client_frame(0x82, upload));
  poll(2);
  const auto delivered = take_events();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.back().kind, driver::WebSocketEvent::Kind::binary);
  EXPECT_TRUE(delivered.back().payload == upload);
  EXPECT_EQ(uploader.client->read(), "");
  EXPECT_FALSE(uploader.client->ended());
}

TEST_F(WebSocketFramesTest, UrgentCloseDropsFramesNotYetSent) {
  OpenClient opened = open();
  // The pong is queued, then the protocol error replaces it by the close.
  opened.client->send_some(client_frame(0x89, "ping") + client_frame(0xC1, "x"));
  poll(2);
  EXPECT_EQ(opened.client->read(), server_close(1002, "Invalid frame header"));
  EXPECT_TRUE(opened.client->ended());
}

TEST_F(WebSocketFramesTest, EncodesServerFramesWithTheShortestLength) {
  OpenClient opened = open();
  struct Case {
    std::size_t size;
    std::string header;
  };
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65'535, "\x81\x7E\xFF\xFF"},
      {65'536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string payload(c.size, 'e');
    server.send_text(opened.id, payload);
    poll();
    EXPECT_EQ(opened.client->read(), c.header + payload);
  }
  server.send_binary(opened.id, std::string("\x00\xFF", 2));
  poll();
  EXPECT_EQ(opened.client->read(), std::string("\x82\x02\x00\xFF", 4));
}

}  // namespace
}  // namespace plintera::testing
