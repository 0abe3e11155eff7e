/*
 * Tests download_screen_file against a FakeScreen whose time comes only from a ManualClock. Each
 * test runs a download through a port that records every write, then checks the file the fake
 * rebuilt, the speeds it was switched to, how many bytes it held unacknowledged, and the exact
 * wire text. Hooks on the fake drop, corrupt or delay block frames, or rewrite its replies.
 * Together they pin down the handshake, the block window, resend and timeout rules, the final DONE
 * check and argument refusal, plus the decimal parser on its own. Tests that loop over cases
 * replace the fake and clear the shared vectors each round.
 */
#include "screen_link/screen_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "platform/deflate.h"
#include "support/fake_screen.h"
#include "support/manual_clock.h"

namespace plintera::driver {
namespace {

using plintera::testing::FakeScreen;
using plintera::testing::ManualClock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using FrameFate = FakeScreen::FrameFate;

// Deterministic content: the same seed always gives the same bytes, so a failing case repeats
// exactly. Only the low eight bits of each 32-bit draw are kept.
std::string random_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator() & 0xFF);
  return out;
}

// Text-like content that compresses well.
std::string gcode_text(std::size_t lines) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i)
    out += "G1 X" + std::to_string(i % 400) + ".125 Y" + std::to_string(i % 97) + " F1200\n";
  return out;
}

class ScreenDownloadTest : public ::testing::Test {
 protected:
  // The fake's port, with every write recorded.
  ScreenDownloadPort port() {
    // The fake's own write is captured by value as inner, so every write reaches the fake
    // unchanged after a copy is appended to writes.
    ScreenDownloadPort p = screen->port(clock);
    p.write = [this, inner = p.write](std::string_view bytes) {
      writes.emplace_back(bytes);
      inner(bytes);
    };
    return p;
  }

  // Progress percentages go into the progress vector. The return value is the name the screen
  // reports it saved under.
  std::string download(std::string_view content, bool compress = false, std::string_view name = "job.nc") {
    return download_screen_file(
        port(), name, content, compress, [this](int p) { progress.push_back(p); }, clock);
  }

  // The message of the runtime_error the download ends with.
  std::string failure(std::string_view content, bool compress = false) {
    // Only runtime_error is caught; invalid_argument or logic_error escape and fail the test. The
    // "(no failure)" string makes an unexpected success show up in the EXPECT_EQ output.
    try {
      download(content, compress);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no failure)";
  }

  // Block frames start with "\x01@" and one block's frames with "\x01@N ", so this counts frames,
  // or frames of a given block, including resends.
  std::size_t writes_starting(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& w : writes) n += w.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // A good transfer leaves no protocol violations and an identical file on the fake, even when
  // compressed. The speed is switched to 1500000 and back to 115200. At most 8192 bytes are ever
  // unacknowledged.
  void expect_clean_transfer(const std::string& content) {
    EXPECT_THAT(screen->violations(), IsEmpty());
    EXPECT_TRUE(screen->done());
    EXPECT_EQ(screen->received_file(), content);
    EXPECT_THAT(screen->speeds(), ElementsAre(115200u, 1500000u, 115200u));
    EXPECT_LE(screen->max_unacknowledged(), 8192u);
  }

  ManualClock clock;
  std::unique_ptr<FakeScreen> screen = std::make_unique<FakeScreen>();
  std::vector<std::string> writes;
  std::vector<int> progress;
  // Start of the chatty-screen test's 60 s guard, read inside its port lambda.
  plintera::platform::TimePoint start;
};

TEST_F(ScreenDownloadTest, TransfersFilesOfEverySizeWithAndWithoutCompression) {
  // Sizes straddle the 2048-byte block: 2048 bytes make one block and 2049 make two. Long runs of
  // 0x01 and 0x02 are bytes that must be escaped on the wire.
  const std::vector<std::string> contents = {"",
                                             "G0 X1\n",
                                             random_bytes(2048),
                                             random_bytes(2049),
                                             random_bytes(20000),
                                             std::string(9000, '\x01') + std::string(9000, '\x02'),
                                             gcode_text(3000)};
  for (const bool compress : {false, true}) {
    for (const auto& content : contents) {
      SCOPED_TRACE(::testing::Message() << "size " << content.size() << " compress " << compress);
      // A fresh fake per case, so state from one transfer never carries into the next.
      screen = std::make_unique<FakeScreen>();
      progress.clear();
      EXPECT_EQ(download(content, compress), "job.nc");
      expect_clean_transfer(content);
      EXPECT_EQ(screen->compressed(), compress);
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      // An empty raw file sends no block and reports no progress. A compressed one, even empty,
      // still has deflate output to send, so it must end at 100.
      if (!content.empty() || compress) {
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 100);
      }
    }
  }
}

TEST_F(ScreenDownloadTest, WireFormatEscapesFrameBytesAndDescribesTheRawFile) {
  // One byte each of 'a', 0x01, 0x02, newline and 0x80, so both escaped bytes and bytes that pass
  // through appear in a single block.
  const std::string content = std::string("a\x01\x02\n\x80", 5);
  EXPECT_EQ(download(content, false, "part one.nc"), "part one.nc");
  expect_clean_transfer(content);
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[0], "$DOWNLOAD_START SIZE=5 BAUD=1500000\n");
  EXPECT_EQ(writes[1], "$DOWNLOAD_SYNC\n");
  EXPECT_EQ(writes[2], "#part one.nc#\n");
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08X", plintera::platform::crc32(content));
  // Frame: 0x01, "@", block number, payload length before escaping, CRC, newline, then the escaped
  // payload. 0x01 becomes 0x02 0x21 and 0x02 becomes 0x02 0x22, while newline and 0x80 pass
  // unchanged. With one block, the block CRC equals the file's.
  EXPECT_EQ(writes[3], std::string("\x01@1 5 ") + crc + "\na\x02\x21\x02\x22\n\x80");
  // Only frames and the finish line start with 0x01. The three handshake lines before them are
  // plain text.
  EXPECT_EQ(writes[4], std::string("\x01$DOWNLOAD_FINISH BLOCKS=1 SIZE=5 CRC32=") + crc + "\n");
}

TEST_F(ScreenDownloadTest, CompressedTransferCountsCompressedBlocksButDescribesTheRawFile) {
  const std::string content = gcode_text(5000);
  const std::string deflated = plintera::platform::deflate_raw(content);
  ASSERT_LT(deflated.size(), content.size() / 4);
  EXPECT_EQ(plintera::platform::inflate_raw(deflated, content.size()), content);
  download(content, true);
  expect_clean_transfer(content);
  EXPECT_EQ(writes[0],
            "$DOWNLOAD_START SIZE=" + std::to_string(content.size()) + " BAUD=1500000 COMP=deflate\n");
  // Block count is a ceiling over the deflated size: 3000 deflated bytes give (3000 + 2047) / 2048
  // = 2. SIZE and CRC32 still describe the raw file.
  const std::string blocks = std::to_string((deflated.size() + 2047) / 2048);
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08X", plintera::platform::crc32(content));
  EXPECT_EQ(writes.back(), "\x01$DOWNLOAD_FINISH BLOCKS=" + blocks +
                               " SIZE=" + std::to_string(content.size()) + " CRC32=" + crc + "\n");
}

TEST_F(ScreenDownloadTest, EmptyFileWithoutCompressionHasNoBlocks) {
  download("");
  // Start, sync, name and finish, with no block frame between them.
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[3], "\x01$DOWNLOAD_FINISH BLOCKS=0 SIZE=0 CRC32=00000000\n");
  EXPECT_THAT(progress, IsEmpty());
}

TEST_F(ScreenDownloadTest, NeverMoreThanTheWindowUnacknowledged) {
  // The screen never acknowledges: three 2 KiB frames fill the window, each
  // silent wait rewinds to block 1, and the sixth rewind ends the transfer.
  screen->on_reply([](const std::string& reply) -> std::optional<std::string> {
    if (reply.starts_with("#DL OK")) return std::nullopt;
    return reply;
  });
  EXPECT_EQ(failure(random_bytes(20000)), "Invalid screen retry or retry limit exceeded");
  // 20000 bytes make 10 blocks. Six rounds of three frames each give 18 frames, and each round
  // restarts at block 1.
  EXPECT_EQ(writes_starting("\x01@"), 18u);
  EXPECT_EQ(writes_starting("\x01@1 "), 6u);
  EXPECT_THAT(screen->violations(), IsEmpty());
  EXPECT_LE(screen->max_unacknowledged(), 8192u);
  // Above 6000 shows three random-content frames, each near 2066 bytes once header and escapes are
  // counted, really were outstanding together.
  EXPECT_GT(screen->max_unacknowledged(), 6000u);
  EXPECT_EQ(screen->speeds().back(), 115200u);

  // Blocks that escape to twice their size travel one at a time.
  FakeScreen escaped;
  EXPECT_EQ(
      download_screen_file(escaped.port(clock), "x.nc", std::string(8192, '\x01'), false, nullptr, clock),
      "x.nc");
  EXPECT_THAT(escaped.violations(), IsEmpty());
  // 2048 bytes of 0x01 escape to 4096, and the header "\x01@1 2048 " plus an 8-digit CRC and
  // newline adds 18. Two such frames would be 8228 bytes, over the 8192 window.
  EXPECT_EQ(escaped.max_unacknowledged(), 4096u + 18u);
}

TEST_F(ScreenDownloadTest, LostAndDamagedFramesAreSentAgain) {
  struct Case {
    const char* what;
    std::function<FrameFate(std::uint64_t, int)> hook;
  };
  // The hook receives the block number and how many copies of that block came before. Block 10 is
  // the last of the 10 blocks in 20000 bytes.
  const std::vector<Case> cases = {
      {"dropped middle frame",
       [](std::uint64_t n, int earlier) {
         return n == 3 && earlier == 0 ? FrameFate::kDrop : FrameFate::kKeep;
       }},
      {"corrupted frame",
       [](std::uint64_t n, int earlier) {
         // Block 4 arrives damaged twice and intact on its third copy.
         return n == 4 && earlier < 2 ? FrameFate::kCorrupt : FrameFate::kKeep;
       }},
      {"dropped last frame",
       [](std::uint64_t n, int earlier) {
         return n == 10 && earlier == 0 ? FrameFate::kDrop : FrameFate::kKeep;
       }},
      {"every frame lost once",
       [](std::uint64_t, int earlier) { return earlier == 0 ? FrameFate::kDrop : FrameFate::kKeep; }},
  };
  const std::string content = random_bytes(20000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    screen = std::make_unique<FakeScreen>();
    screen->on_frame(c.hook);
    EXPECT_EQ(download(content), "job.nc");
    expect_clean_transfer(content);
    // More than 10 frames proves at least one block went out again.
    EXPECT_GT(screen->frames(), 10u);
  }
}

TEST_F(ScreenDownloadTest, LostAcknowledgementsAreCoveredByLaterOnesOrATimeout) {
  // OK 2 and OK 3 are lost: OK 4 acknowledges blocks 2 to 4 at once.
  screen->on_reply([](const std::string& reply) -> std::optional<std::string> {
    if (reply == "#DL OK 2" || reply == "#DL OK 3") return std::nullopt;
    return reply;
  });
  const std::string content = random_bytes(8 * 2048);
  download(content);
  expect_clean_transfer(content);
  // Progress is the truncated percentage of acknowledged blocks out of 8: 1 gives 12, 4 gives 50,
  // 5 gives 62 and 7 gives 87. There is no 25 or 37, since OK 2 and OK 3 never arrive.
  EXPECT_THAT(progress, ElementsAre(12, 50, 62, 75, 87, 100));

  // The last acknowledgement is lost the first time: after 300 ms the driver
  // sends from the oldest unacknowledged block again.
  FakeScreen tail;
  int lost = 0;
  tail.on_reply([&](const std::string& reply) -> std::optional<std::string> {
    // lost++ == 0 holds only on the first OK 8, so the resent copy is acknowledged.
    if (reply == "#DL OK 8" && lost++ == 0) return std::nullopt;
    return reply;
  });
  const auto before = clock.now();
  EXPECT_EQ(download_screen_file(tail.port(clock), "t.nc", content, false, nullptr, clock), "t.nc");
  EXPECT_THAT(tail.violations(), IsEmpty());
  EXPECT_EQ(tail.received_file(), content);
  EXPECT_GE(clock.now() - before, std::chrono::milliseconds(300));
}

TEST_F(ScreenDownloadTest, IgnoredRepliesNeverExtendADeadline) {
  // The screen never acknowledges but chatters without pause: an ignored
  // "OK" for block 0 on every poll. Each silent wait still ends on time, and
  // the rewinds run out.
  screen->on_reply([](const std::string& reply) -> std::optional<std::string> {
    if (reply.starts_with("#DL OK")) return std::nullopt;
    return reply;
  });
  ScreenDownloadPort chatty = port();
  // The wrapped read passes the timeout through to the fake and replaces empty reads.
  chatty.read = [this, inner = chatty.read](std::int32_t ms) {
    std::string bytes = inner(ms);
    // The fake OK is injected only once a name was stored, so the handshake is unaffected and only
    // the block phase sees the chatter.
    if (bytes.empty() && !screen->received_name().empty()) bytes = FakeScreen::reply_line("#DL OK 0");
    // A logic_error is not caught as runtime_error below, so a deadline that kept being extended
    // fails the test instead of looping forever.
    if (clock.now() - start > std::chrono::seconds(60)) throw std::logic_error("the wait never ended");
    return bytes;
  };
  start = clock.now();
  try {
    download_screen_file(chatty, "c.nc", random_bytes(3 * 2048), false, nullptr, clock);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid screen retry or retry limit exceeded");
  }
  // Three blocks fit in one window, so every wait is a silent one. Six of them must finish well
  // inside 3 s of clock time.
  EXPECT_LT(clock.now() - start, std::chrono::seconds(3));
}

TEST_F(ScreenDownloadTest, SlowAndLateRepliesStillEndInOneCopy) {
  const std::string content = random_bytes(12 * 2048);
  // Every reply takes 150 ms: slower than a block, within every wait.
  screen->set_reply_delay(std::chrono::milliseconds(150));
  // 150 ms per reply is slower than sending a block, so acknowledgements trail the frames they
  // answer.
  EXPECT_EQ(download(content), "job.nc");
  expect_clean_transfer(content);

  // Block 5's acknowledgement, and the replies queued behind it, come after
  // the 2 s wait: the driver sends again from block 5 and the stale
  // acknowledgements that follow are taken or ignored.
  screen = std::make_unique<FakeScreen>();
  // Only the first copy of block 5 is late. Its resend arrives on time, so block 5 goes out
  // exactly twice.
  screen->on_frame([](std::uint64_t n, int earlier) {
    return n == 5 && earlier == 0 ? FrameFate::kLate : FrameFate::kKeep;
  });
  writes.clear();
  EXPECT_EQ(download(content), "job.nc");
  expect_clean_transfer(content);
  EXPECT_EQ(writes_starting("\x01@5 "), 2u);
}

TEST_F(ScreenDownloadTest, ResendRules) {
  const std::string content = random_bytes(10 * 2048);
  struct Case {
    const char* replaced;
    const char* by;
    const char* outcome;  // nullptr: the transfer succeeds
  };
  // Each case swaps one reply for a single time. Block 0 does not exist, and block 9 has not been
  // sent when OK 1 is due, so either kind of RESEND ends the transfer.
  const std::vector<Case> cases = {
      {"#DL OK 1", "#DL RESEND 0", "Invalid screen retry or retry limit exceeded"},
      {"#DL OK 1", "#DL RESEND 9", "Invalid screen retry or retry limit exceeded"},
      {"#DL OK 5", "#DL RESEND 2", nullptr},                 // below base: base moves back
      {"#DL OK 1", "#DL OK 9", nullptr},                     // not yet sent: ignored
      {"#DL OK 2", "#DL OK 00000000000000000002", nullptr},  // digits only, leading zeros allowed
      {"#DL OK 1", "#DL RESEND -1", nullptr},                // not a number: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.replaced) + " -> " + c.by);
    screen = std::make_unique<FakeScreen>();
    int replaced = 0;
    screen->on_reply([&](const std::string& reply) -> std::optional<std::string> {
      // replaced++ == 0 limits the swap to the first matching reply, so later replies keep the
      // transfer moving.
      if (reply == c.replaced && replaced++ == 0) return std::string(c.by);
      return reply;
    });
    if (c.outcome) {
      EXPECT_EQ(failure(content), c.outcome);
      // Even a failed transfer must leave the port back at 115200.
      EXPECT_EQ(screen->speeds().back(), 115200u);
    } else {
      EXPECT_EQ(download(content), "job.nc");
      expect_clean_transfer(content);
    }
  }
}

// The first DONE becomes RESEND 3. Blocks from 3 onward and the finish line go out again, and only
// the second DONE is honoured.
TEST_F(ScreenDownloadTest, ResendAfterFinishSendsTheBlocksAndTheFinishLineAgain) {
  int replaced = 0;
  screen->on_reply([&](const std::string& reply) -> std::optional<std::string> {
    if (reply.starts_with("#DL DONE") && replaced++ == 0) return std::string("#DL RESEND 3");
    return reply;
  });
  // 5 * 2048 + 7 bytes make six blocks, the last holding 7 bytes.
  const std::string content = random_bytes(5 * 2048 + 7);
  EXPECT_EQ(download(content), "job.nc");
  expect_clean_transfer(content);
  EXPECT_EQ(writes_starting("\x01$DOWNLOAD_FINISH"), 2u);
  EXPECT_EQ(writes_starting("\x01@3 "), 2u);
  // Block 2, below the requested block, is never resent.
  EXPECT_EQ(writes_starting("\x01@2 "), 1u);
}

TEST_F(ScreenDownloadTest, SixthRewindToOneBlockEndsTheTransfer) {
  // Block 2 is damaged on every copy, so it can never be acknowledged.
  screen->on_frame([](std::uint64_t n, int) { return n == 2 ? FrameFate::kCorrupt : FrameFate::kKeep; });
  EXPECT_EQ(failure(random_bytes(4 * 2048)), "Invalid screen retry or retry limit exceeded");
  // Six copies of block 2: the first send and five rewinds, with the sixth rewind refused.
  EXPECT_EQ(writes_starting("\x01@2 "), 6u);
  EXPECT_EQ(screen->speeds().back(), 115200u);
}

TEST_F(ScreenDownloadTest, HandshakeFailures) {
  struct Case {
    const char* what;
    std::function<std::optional<std::string>(const std::string&)> hook;
    const char* message;
    bool switched;  // the failure comes after the speed switch
  };
  // Builds a reply hook that swaps any reply starting with from for to, and std::nullopt drops the
  // reply.
  const auto replace = [](std::string from, std::optional<std::string> to) {
    return [from, to](const std::string& reply) -> std::optional<std::string> {
      if (reply.starts_with(from)) return to;
      return reply;
    };
  };
  // Failures before READY is accepted happen at 115200 with no switch. Later ones switch to
  // 1500000 and must switch back.
  const std::vector<Case> cases = {
      {"READY with deflate unasked", replace("#DL READY", "#DL READY V=3 BAUD=1500000 COMP=deflate"),
       "Missing compatible screen READY (V=3)", false},
      {"READY of another version", replace("#DL READY", "#DL READY V=2 BAUD=1500000"),
       "Missing compatible screen READY (V=3)", false},
      {"READY at another speed", replace("#DL READY", "#DL READY V=3 BAUD=921600"),
       "Missing compatible screen READY (V=3)", false},
      {"no READY", replace("#DL READY", std::nullopt), "Missing compatible screen READY (V=3)", false},
      {"another reply first", replace("#DL READY", "#DL NAME x"), "Missing compatible screen READY (V=3)",
       false},
      {"ERR at start", replace("#DL READY", "#DL ERR busy"), "Screen rejected download: #DL ERR busy*73",
       false},
      {"no SYNC OK", replace("#DL SYNC OK", std::nullopt), "Screen baud synchronization failed", true},
      {"wrong SYNC answer", replace("#DL SYNC OK", "#DL SYNC BAD"), "Screen baud synchronization failed",
       true},
      {"empty stored name", replace("#DL NAME", "#DL NAME "), "Screen did not accept filename", true},
      {"no NAME", replace("#DL NAME", std::nullopt), "Screen did not accept filename", true},
      {"another reply for NAME", replace("#DL NAME", "#DL OK 1"), "Screen did not accept filename", true},
      {"ERR for NAME", replace("#DL NAME", "#DL ERR disk full"), "#DL ERR disk full", true},
      {"unknown word for NAME", replace("#DL NAME", "#DL HELLO"), "Screen did not accept filename", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    screen = std::make_unique<FakeScreen>();
    writes.clear();
    screen->on_reply(c.hook);
    const auto before = clock.now();
    EXPECT_EQ(failure("G0 X1\n"), c.message);
    if (c.switched) {
      EXPECT_THAT(screen->speeds(), ElementsAre(115200u, 1500000u, 115200u));
    } else {
      EXPECT_THAT(screen->speeds(), ElementsAre(115200u));
    }
    // Every handshake failure must end within 6 s of clock time.
    EXPECT_LE(clock.now() - before, std::chrono::seconds(6));
  }
}

TEST_F(ScreenDownloadTest, SpeedCheckIsTriedFiveTimes) {
  screen->on_reply([](const std::string& reply) -> std::optional<std::string> {
    if (reply == "#DL SYNC OK") return std::nullopt;
    return reply;
  });
  EXPECT_EQ(failure("x"), "Screen baud synchronization failed");
  // Five SYNC attempts and no name line afterwards; a name line is the only recorded write
  // starting with "#".
  EXPECT_EQ(writes_starting("$DOWNLOAD_SYNC"), 5u);
  EXPECT_EQ(writes_starting("#"), 0u);
}

TEST_F(ScreenDownloadTest, ControllerRefusalAndNoiseBeforeReady) {
  // A controller error line ahead of READY is reported as a refusal, and the speed is never
  // changed.
  screen->send_raw("error:20\r\n");
  EXPECT_EQ(failure("x"), "Screen rejected download: error:20");
  EXPECT_THAT(screen->speeds(), ElementsAre(115200u));

  // Noise, a reply with a wrong checksum and one without any are skipped.
  FakeScreen noisy;
  noisy.send_raw("Grbl 1.1h ['$' for help]\r\n#DL READY V=3 BAUD=1500000*00\n#DL READY V=3 BAUD=1500000\n");
  EXPECT_EQ(download_screen_file(noisy.port(clock), "n.nc", "abc", false, nullptr, clock), "n.nc");
  EXPECT_THAT(noisy.violations(), IsEmpty());
}

TEST_F(ScreenDownloadTest, ConfirmationIsChecked) {
  // 3000 bytes make two blocks, so only blocks=2 matches.
  const std::string content = random_bytes(3000);  // two blocks
  struct Case {
    const char* done;
    const char* outcome;  // the saved name, or the failure
    bool fails;
  };
  // The saved name is everything between "DONE " and the last size= field, so names may hold
  // spaces, and even size= as in "a size=1 b". A field after blocks= such as crc=OK is accepted.
  const std::vector<Case> cases = {
      {"#DL DONE saved.nc size=3000 blocks=2", "saved.nc", false},
      {"#DL DONE my job (2).nc size=3000 blocks=2 crc=OK", "my job (2).nc", false},
      {"#DL DONE a size=1 b size=3000 blocks=2", "a size=1 b", false},
      {"#DL DONE saved.nc size=2999 blocks=2", "Screen DONE size, block count or filename mismatch", true},
      {"#DL DONE saved.nc size=3000 blocks=3", "Screen DONE size, block count or filename mismatch", true},
      {"#DL DONE saved.nc size=3000 blocks=20", "Screen DONE size, block count or filename mismatch", true},
      {"#DL DONE  size=3000 blocks=2", "Screen DONE size, block count or filename mismatch", true},
      {"#DL DONE size=3000 blocks=2", "Screen DONE size, block count or filename mismatch", true},
      {"#DL DONE saved.nc size=3000 blocks=2x", "Screen DONE size, block count or filename mismatch", true},
      {"#DL DONE saved.nc", "Screen DONE size, block count or filename mismatch", true},
      {"#DL ERR write failed", "#DL ERR write failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.done);
    screen = std::make_unique<FakeScreen>();
    screen->on_reply([&](const std::string& reply) -> std::optional<std::string> {
      if (reply.starts_with("#DL DONE")) return std::string(c.done);
      return reply;
    });
    if (c.fails) {
      EXPECT_EQ(failure(content), c.outcome);
    } else {
      EXPECT_EQ(download(content), c.outcome);
    }
    EXPECT_EQ(screen->speeds().back(), 115200u);
  }
}

TEST_F(ScreenDownloadTest, SilentScreenAfterTheFinishLine) {
  screen->on_reply([](const std::string& reply) -> std::optional<std::string> {
    // An unknown reply in place of DONE is skipped, so the driver keeps waiting for DONE.
    if (reply.starts_with("#DL DONE")) return std::string("#DL PROGRESS 50");  // unknown words are ignored
    return reply;
  });
  const auto before = clock.now();
  EXPECT_EQ(failure("G0 X1\n"), "No DONE; screen save outcome unknown");
  // The wait for DONE after the finish line lasts between 15 and 16 s of clock time.
  EXPECT_GE(clock.now() - before, std::chrono::seconds(15));
  EXPECT_LT(clock.now() - before, std::chrono::seconds(16));
  EXPECT_EQ(screen->speeds().back(), 115200u);
}

TEST_F(ScreenDownloadTest, OversizedResponsesEndTheTransfer) {
  // A stored name far longer than a reply may be.
  screen->on_reply([](const std::string& reply) -> std::optional<std::string> {
    // A 9000-character reply ends the transfer while a name is awaited, and the speed is still
    // restored.
    if (reply.starts_with("#DL NAME")) return "#DL NAME " + std::string(9000, 'n');
    return reply;
  });
  EXPECT_EQ(failure("x"), "Oversized screen response");
  EXPECT_EQ(screen->speeds().back(), 115200u);

  // Endless bytes without a line feed in the block phase.
  FakeScreen flood;
  flood.on_reply([&](const std::string& reply) -> std::optional<std::string> {
    // Each OK is replaced by 9000 bytes with no line feed, so the read buffer fills without ever
    // holding a complete line.
    if (reply.starts_with("#DL OK")) return std::string(9000, 'z');
    return reply;
  });
  try {
    download_screen_file(flood.port(clock), "f.nc", random_bytes(5000), false, nullptr, clock);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Oversized screen response");
  }
  EXPECT_EQ(flood.speeds().back(), 115200u);
}

TEST_F(ScreenDownloadTest, BadArgumentsAreRefusedBeforeAnyTraffic) {
  for (const std::string& name : {std::string(), std::string("a\rb"), std::string("a\nb"), std::string("a#b"),
                                  std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    try {
      download("x", false, name);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid screen filename");
    }
  }
  // 4 GiB: only the length is looked at before the refusal.
  const char byte = 0;
  try {
    // The view claims 2^32 bytes over a single char. The refusal must come from the size alone,
    // with no byte read.
    download(std::string_view(&byte, std::size_t{1} << 32));
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "File too large");
  }
  // Neither refusal may produce any write or anything received by the fake.
  EXPECT_THAT(writes, IsEmpty());
  EXPECT_THAT(screen->received(), IsEmpty());
}

TEST_F(ScreenDownloadTest, SpeedChangeFailures) {
  // The switch itself fails: passed on, no change back.
  std::vector<std::int32_t> speeds;
  ScreenDownloadPort failing = port();
  // The speed switch throws on its first call, so exactly one speed is recorded and no switch back
  // to 115200 follows.
  failing.set_baud = [&](std::int32_t baud) {
    speeds.push_back(baud);
    throw std::runtime_error("cannot set speed");
  };
  EXPECT_THROW(download_screen_file(failing, "a.nc", "x", false, nullptr, clock), std::runtime_error);
  EXPECT_THAT(speeds, ElementsAre(1500000));

  // The change back after a good confirmation fails: tried once more, and the
  // first failure is reported.
  FakeScreen fake;
  speeds.clear();
  ScreenDownloadPort restore = fake.port(clock);
  // Every switch is recorded and applied to the fake, then a switch to 115200 throws whose message
  // carries the call count.
  restore.set_baud = [&, inner = restore.set_baud](std::int32_t baud) {
    speeds.push_back(baud);
    inner(baud);
    if (baud == 115200) throw std::runtime_error("restore " + std::to_string(speeds.size()));
  };
  try {
    download_screen_file(restore, "a.nc", "x", false, nullptr, clock);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    // "restore 2" is the first failure, where speeds held 1500000 and 115200. The second attempt's
    // "restore 3" is not the one reported.
    EXPECT_STREQ(e.what(), "restore 2");
  }
  EXPECT_THAT(speeds, ElementsAre(1500000, 115200, 115200));
}

// decimal reads only unsigned decimal digits that fit in 64 bits. 18446744073709551615 is the
// uint64 maximum, and one more overflows. Signs, spaces and trailing letters are refused, as is an
// empty string.
TEST(ScreenDecimal, AcceptsOnlyPlainDigitsThatFit) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
  };
  const Case cases[] = {{"0", true, 0},
                        {"7", true, 7},
                        {"0012", true, 12},
                        {"18446744073709551615", true, 18446744073709551615ull},
                        {"18446744073709551616", false, 0},
                        {"", false, 0},
                        {"+1", false, 0},
                        {"-1", false, 0},
                        {" 1", false, 0},
                        {"1 ", false, 0},
                        {"1a", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t value = 99;
    EXPECT_EQ(decimal(c.text, value), c.ok);
    // On refusal the output is left untouched, still 99.
    EXPECT_EQ(value, c.ok ? c.value : 99u);
  }
}

}  // namespace
}  // namespace plintera::driver
