// Credentials against vectors computed independently of this code: RFC 7914 for scrypt,
// FIPS 202 for SHA3-512, FIPS 180 for SHA-256, and password hash texts, chains and digests
// computed with Python's hashlib.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "credentials/digest.h"
#include "credentials/hash_pool.h"
#include "credentials/password.h"
#include "credentials/random.h"
#include "ground/cpu.h"

namespace qm::credentials {
namespace {

using namespace std::chrono_literals;

// Checks scrypt derivation, password hash texts, salts, SHA3 chains, token digests, comparison and
// the hashing pool, mostly by running fixed inputs and comparing the results with known answers.
// The tables of vectors and external hashes feed loops that call the code under test, and small
// helpers turn raw bytes into hex or match the shape of a log line. The pool tests start
// coroutines on a local io_context, send work through onHashPool and read what the coroutines
// recorded once run() has returned. They share one process-wide pool, so the test that stops it
// does its work in a child process.
std::string hexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    // The loop variable is unsigned so that a byte such as 0xe9 gives the indexes 14 and 9; as a
    // negative char it would index before the table.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    // Only a to f change, which is enough for hex digits: 'b' is 98, and 98 - 97 + 65 is 66, 'B'.
    return static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  });
  return text;
}

// ---- scrypt primitive ----

struct ScryptVector {
  const char* password;
  const char* salt;
  // The cost N must be a power of two. Together with r it sets the memory needed, 128 * r * N
  // bytes: the vector with N=16384 and r=8 takes 16 MiB.
  uint64_t n;
  uint32_t r;
  uint32_t p;
  // Two lower-case hex digits per derived byte, so the 64 bytes the test asks for make 128
  // characters.
  const char* derivedHex;
};

// RFC 7914, section 12 (the fourth vector, N=1048576, needs 1 GiB and is left out).
constexpr ScryptVector kRfc7914Vectors[] = {
    {"", "", 16, 1, 1,
     "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
     "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
    {"password", "NaCl", 1024, 8, 16,
     "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
     "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
    {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
     "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
     "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"},
};

TEST(ScryptRaw, MatchesRfc7914Vectors) {
  for (const ScryptVector& vector : kRfc7914Vectors) {
    SCOPED_TRACE(vector.password);
    std::string derived;
    Status status =
        scryptRaw(vector.password, vector.salt, vector.n, vector.r, vector.p, 64, &derived);
    // A failed derivation ends the test here, since comparing its output would only add a
    // misleading second failure.
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(hexOf(derived), vector.derivedHex);
  }
}

TEST(ScryptRaw, RejectsParametersOutOfRangeWithTheLibrarysErrorText) {
  // Starts non-empty so that the last check proves a failing call clears the output and does not
  // leave old bytes that could pass for a key.
  std::string derived = "stale";
  Status status = scryptRaw("pw", "salt", 1000, 8, 1, 64, &derived);  // N not a power of 2
  EXPECT_FALSE(status.ok());
  // Bad scrypt parameters are a different kind of failure from a stored text that cannot be
  // parsed, and callers can tell the two apart through this query.
  EXPECT_FALSE(status.isInvalidFormat());
  EXPECT_FALSE(status.message().empty());
  EXPECT_TRUE(derived.empty());
}

// ---- password hash texts ----

struct ExternalHash {
  const char* password;
  const char* salt;
  // Three fields joined by '$': the method with its parameters, the salt as given, and the digest
  // in lower-case hex.
  const char* text;
};

// hashlib.scrypt(password, salt=salt, n=32768, r=8, p=1, dklen=64, maxmem=64 MiB).hex(),
// on the UTF-8 bytes of both.
const ExternalHash kExternalHashes[] = {
    {"correct horse", "abcdefghijklmnop",
     "scrypt:32768:8:1$abcdefghijklmnop$"
     "81b59dde9d092f718dfb03433d8da9c3665fd3041418559f01d92623eda9e66a"
     "6205e9230bf16318717746682357b4a1774d75dde137aea408fcfb874e777296"},
    {"", "",
     "scrypt:32768:8:1$$"
     "2c804bf5d0ccb28051f20fb0b99bf7e9a45a67496650536018dd8839d9370748"
     "f1ac548a44dde14ef07f306c5fc7fe091054c6374d73d1a4f917a0fbcd8b88b8"},
    {"p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93", "s\xc3\xa4lz",
     "scrypt:32768:8:1$s\xc3\xa4lz$"
     "2e1df19ec89d7910dc7326d01def512cd9642a647e8848abfa572e8ae0fb0d16"
     "915bb579d39062c35dbf245a378fdcad968d8fc411f918cd72a1582702b33843"},
};

TEST(Hash, ProducesTheTextsOfAnIndependentImplementation) {
  for (const ExternalHash& external : kExternalHashes) {
    SCOPED_TRACE(external.text);
    std::string text;
    Status status = hash(external.password, external.salt, &text);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(text, external.text);
  }
  std::string sixteenCharacterSalt;
  ASSERT_TRUE(hash("correct horse", "abcdefghijklmnop", &sixteenCharacterSalt).ok());
  // 16 characters of method and parameters, '$', 16 of salt, '$' and 128 hex digits: 16 + 1 + 16 +
  // 1 + 128 = 162.
  EXPECT_EQ(sixteenCharacterSalt.size(), 162u);
}

TEST(Hash, DependsOnTheSalt) {
  std::string first, second;
  // This salt differs from the other one in its last character only, so a hash that ignored the
  // end of the salt would be noticed.
  ASSERT_TRUE(hash("correct horse", "abcdefghijklmnoq", &first).ok());
  ASSERT_TRUE(hash("correct horse", "abcdefghijklmnop", &second).ok());
  EXPECT_NE(first, second);
  // Ties the second text to the known answer, so the inequality above cannot come from two wrong
  // texts.
  EXPECT_EQ(second, kExternalHashes[0].text);
}

TEST(VerifyHash, AcceptsTextsOfAnIndependentImplementationWithTheirPassword) {
  for (const ExternalHash& external : kExternalHashes) {
    SCOPED_TRACE(external.text);
    // Set to the opposite of the expected answer, so a call that never writes its output fails the
    // test.
    bool match = false;
    Status status = verifyHash(external.text, external.password, &match);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_TRUE(match);
  }
}

TEST(VerifyHash, RefusesEveryOtherPasswordWithoutFailing) {
  const std::string stored = kExternalHashes[0].text;  // "correct horse"
  // Near misses in case, length and trailing whitespace: the password must be used byte for byte,
  // without trimming or folding.
  for (const char* wrong :
       {"Correct horse", "correct horse ", "correct hors", "", "correct horse\n", "correct"}) {
    SCOPED_TRACE(wrong);
    bool match = true;
    Status status = verifyHash(stored, wrong, &match);
    // A wrong password is an ordinary answer given through the output flag; an error status is
    // kept for texts that cannot be checked.
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_FALSE(match);
  }
  // The empty password's text refuses a non-empty one too.
  bool match = true;
  ASSERT_TRUE(verifyHash(kExternalHashes[1].text, " ", &match).ok());
  EXPECT_FALSE(match);
}

TEST(VerifyHash, AlteredDigestFieldNeverMatchesTheRightPassword) {
  const std::string stored = kExternalHashes[0].text;
  // Cuts after the last '$', at index 33, so the digits are the 128 from index 34 on and the
  // prefix keeps its closing '$'.
  const std::string digits = stored.substr(stored.rfind('$') + 1);
  const std::string prefix = stored.substr(0, stored.rfind('$') + 1);
  // The capital letters stand for the same bytes, so their refusal shows that the digest is
  // compared as text and not decoded first.
  const std::string altered[] = {
      prefix + upperCased(digits),     // same value, capital hex letters
      prefix + digits.substr(0, 127),  // one digit short
      prefix + digits + "0",           // one digit long
      prefix,                          // no digits at all
  };
  for (const std::string& text : altered) {
    SCOPED_TRACE(text);
    // Makes sure the text passes the format check, so that the mismatch below comes from the
    // digest. The format check therefore does not look at the number or case of the digits.
    ASSERT_TRUE(looksLikeHashText(text));
    bool match = true;
    Status status = verifyHash(text, "correct horse", &match);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_FALSE(match);
  }
}

TEST(VerifyHash, TellsInvalidFormatsApart) {
  const std::string digits = std::string(kExternalHashes[0].text).substr(35);
  // A valid text has exactly two '$' and this exact parameter field. "scrypt:32768:8:1$$$" has
  // three separators and so one field too many, and a cost of 16384 is refused although scrypt
  // itself could compute it.
  const std::string invalid[] = {
      "nil",
      "",
      "scrypt:32768:8:1",
      "scrypt:32768:8:1$abcdefghijklmnop",
      "scrypt:32768:8:1$abcdefghijklmnop$" + digits + "$extra",
      "scrypt:32768:8:1$$$",
      "scrypt:16384:8:1$abcdefghijklmnop$" + digits,
      "SCRYPT:32768:8:1$abcdefghijklmnop$" + digits,
      " scrypt:32768:8:1$abcdefghijklmnop$" + digits,
      "scrypt:32768:8:1 $abcdefghijklmnop$" + digits,
      "$scrypt:32768:8:1$abcdefghijklmnop$" + digits,
      "pbkdf2:sha256:600000$abcdefghijklmnop$" + digits,
  };
  for (const std::string& text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(looksLikeHashText(text));
    // Starts true to prove that a refused text also resets the flag: a caller that looks only at
    // the flag must not see a match.
    bool match = true;
    Status status = verifyHash(text, "correct horse", &match);
    EXPECT_TRUE(status.isInvalidFormat());
    EXPECT_EQ(status.message(), "invalid hash format");
    EXPECT_FALSE(match);
  }
}

TEST(VerifyHash, RoundTripsWithHashForEmptyPasswordAndEmptySalt) {
  struct Case {
    const char* password;
    const char* salt;
  };
  for (Case c : {Case{"", "abcdefghijklmnop"}, Case{"correct horse", ""}}) {
    SCOPED_TRACE(std::string(c.password) + "/" + c.salt);
    std::string text;
    ASSERT_TRUE(hash(c.password, c.salt, &text).ok());
    // Whatever hash() writes must be accepted by the format check that guards verifyHash(), or a
    // stored password could never be used again.
    EXPECT_TRUE(looksLikeHashText(text));
    bool match = false;
    ASSERT_TRUE(verifyHash(text, c.password, &match).ok());
    EXPECT_TRUE(match);
  }
}

// ---- genSalt ----

bool allFromAlphabet(const std::string& text) {
  // Holds for a text without characters too, so callers check the size separately.
  return text.find_first_not_of(kSaltChars) == std::string::npos;
}

TEST(GenSalt, GivesTheRequestedNumberOfAlphabetCharacters) {
  for (int64_t length : {1, 16, 512}) {
    std::string salt;
    ASSERT_TRUE(genSalt(length, &salt).ok());
    EXPECT_EQ(salt.size(), static_cast<size_t>(length));
    EXPECT_TRUE(allFromAlphabet(salt)) << salt;
  }
  std::string first, second;
  ASSERT_TRUE(genSalt(512, &first).ok());
  ASSERT_TRUE(genSalt(512, &second).ok());
  // Two independent draws of 512 characters agree by chance with a negligible probability, so
  // equality would mean a repeated random stream.
  EXPECT_NE(first, second);
}

// b % 62 over uniform bytes: the first eight characters (a to h) have 5 chances in 256, the
// other 54 have 4. Over ~1M characters that gap is about 30 standard deviations, so the
// ranking tells the plain modulo apart from rejection sampling or another alphabet order.
TEST(GenSalt, MapsBytesModuloSixtyTwoInAlphabetOrder) {
  std::string sample;
  // 1048576 characters, so about 20480 are expected for each of the first eight (5/256) and about
  // 16384 for each of the others (4/256). The fifth chance comes from bytes 248 to 255: 248 % 62
  // is 0 and 255 % 62 is 7.
  ASSERT_TRUE(genSalt(1 << 20, &sample).ok());
  std::array<size_t, 256> counts{};
  for (unsigned char c : sample) ++counts[c];
  // Each starts at the far end of its range, so the first count seen replaces it: no count exceeds
  // the sample size, and none is below zero.
  size_t leastOfFirstEight = sample.size(), mostOfTheRest = 0;
  for (int position = 0; position < 62; ++position) {
    size_t count = counts[static_cast<unsigned char>(kSaltChars[position])];
    if (position < 8) {
      leastOfFirstEight = std::min(leastOfFirstEight, count);
    } else {
      mostOfTheRest = std::max(mostOfTheRest, count);
    }
  }
  EXPECT_GT(leastOfFirstEight, mostOfTheRest);
  // Without this, a generator that only gave the first eight characters would pass the ranking.
  EXPECT_GT(mostOfTheRest, 0u);
}

// True when `text` is one log line "YYYY/MM/DD HH:MM:SS <before><unix seconds><after>\n".
bool isLogLine(std::string_view text, std::string_view before, std::string_view after) {
  // '#' stands for one digit and other characters for themselves. Only the shape is checked, so a
  // month of 99 would pass.
  constexpr std::string_view kStamp = "####/##/## ##:##:## ";
  if (text.size() < kStamp.size()) return false;
  for (size_t i = 0; i < kStamp.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kStamp[i] == '#' ? !digit : text[i] != kStamp[i]) return false;
  }
  text.remove_prefix(kStamp.size());
  if (!text.starts_with(before)) return false;
  text.remove_prefix(before.size());
  size_t digits = text.find_first_not_of("0123456789");
  // Zero means no number follows `before`; npos means that the text ends with the number, without
  // even the newline.
  if (digits == 0 || digits == std::string_view::npos) return false;
  // Compares all that is left, so a second log line or stray output makes the match fail.
  return text.substr(digits) == std::string(after) + "\n";
}

TEST(GenSalt, LengthBelowOneLogsAndGivesTheEmptyString) {
  for (int64_t length : {0, -1, -512}) {
    SCOPED_TRACE(length);
    std::string salt = "stale";
    // Only genSalt() runs between starting and ending the capture, so the captured text is its
    // output alone.
    testing::internal::CaptureStderr();
    Status status = genSalt(length, &salt);
    std::string logged = testing::internal::GetCapturedStderr();
    // A length below one is logged but is not an error to the caller, who gets success and a
    // cleared output.
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(salt, "");
    EXPECT_TRUE(
        isLogLine(logged, "[ERROR] Known in genSalt() at ", ": Salt length must be at least one."))
        << logged;
  }
}

// ---- SHA3 chain, token digest, comparison ----

TEST(HashSha3, OneRoundIsFips202Sha3_512) {
  EXPECT_EQ(hashSha3(1, ""),
            "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
            "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
  EXPECT_EQ(hashSha3(1, "abc"),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
}

TEST(HashSha3, ChainsOverTheHexTextOfTheRoundBefore) {
  // The second round hashes the 128 hex characters of the first, not its 64 raw bytes. Chaining
  // over the raw bytes would give other digests from the second round on.
  EXPECT_EQ(hashSha3(2, "abc"), hashSha3(1, hashSha3(1, "abc")));
  // 128 rounds, as the legacy login uses, computed with hashlib.sha3_512.
  EXPECT_EQ(hashSha3(128, "hunter2"),
            "53b13e04803cca05547190f58d3d0dfcbdd149957cb5adbda2b0a7ba3480b2b7"
            "ca3508c4c2ab487ab34edadb6b13e3d251a907e4497b8551b6c9a45508b6d88d");
}

TEST(HashSha3, NoRoundsGivesTheInputBack) {
  for (int64_t iterations : {0, -1, -128}) {
    // A count of zero or less returns the input unhashed, and a negative one must not wrap into a
    // huge number of rounds.
    EXPECT_EQ(hashSha3(iterations, "abc"), "abc");
    EXPECT_EQ(hashSha3(iterations, ""), "");
  }
}

TEST(TokenDigest, IsLowerHexSha256) {
  EXPECT_EQ(tokenDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tokenDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ConstantTimeEquals, ComparesWholeContentsAndLength) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The sv suffix keeps the bytes after an embedded NUL. Built from a plain pointer, both "a\0b"
  // and "a\0c" would end at "a" and compare equal.
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"a\0b"sv, "a\0b"sv, true},
      {"a\0b"sv, "a\0c"sv, false},
      {"token", "tokeN", false},
      {"token", "Token", false},
      {"token", "tok", false},
      {"tok", "token", false},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

// ---- hashing pool ----

TEST(HashPool, RunsWorkOffTheCallerAndResumesOnTheCallersThread) {
  boost::asio::io_context io;
  const std::thread::id ioThread = std::this_thread::get_id();
  std::thread::id workThread, resumedThread;
  int result = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await onHashPool([&] {
          workThread = std::this_thread::get_id();
          return 42;
        });
        resumedThread = std::this_thread::get_id();
      },
      boost::asio::detached);
  // The coroutine runs on this thread, inside run(), which returns once it has finished. The
  // locals it captured by reference thus outlive it and hold their final values below.
  io.run();
  EXPECT_EQ(result, 42);
  // A default id names no thread, so this shows that the job ran at all before the next check
  // compares threads.
  EXPECT_NE(workThread, std::thread::id());
  EXPECT_NE(workThread, ioThread);
  EXPECT_EQ(resumedThread, ioThread);
  EXPECT_EQ(&hashPool(), &hashPool());
}

TEST(HashPool, RunsAtMostOneJobPerUsableCpuAndQueuesTheRest) {
  const unsigned limit = usableCpuCount();
  // Three full rounds: with 4 usable CPUs, 12 jobs compete for 4 slots, so 8 have to queue.
  const unsigned jobs = 3 * limit;
  std::mutex mutex;
  std::condition_variable changed;
  unsigned active = 0, peak = 0;
  bool gaveUp = false;
  auto job = [&] {
    std::unique_lock lock(mutex);
    // Counting and recording happen under one lock, so the peak is exact. It never falls, so once
    // it has reached the limit later jobs pass the wait at once.
    peak = std::max(peak, ++active);
    changed.notify_all();
    // Each job holds its slot until the pool has been full once: a pool with fewer threads
    // than CPUs shows as a lower peak (after the timeout), one with more as a higher one.
    if (!changed.wait_for(lock, 5s, [&] { return peak >= limit || gaveUp; })) {
      gaveUp = true;  // the pool is smaller than it should be; let the rest finish
      changed.notify_all();
    }
    // The lock is released for the pause while the job still counts as active. A pool with too
    // many threads then has time to start another job, which raises the peak above the limit.
    lock.unlock();
    std::this_thread::sleep_for(2ms);
    lock.lock();
    --active;
  };

  boost::asio::io_context io;
  const std::thread::id ioThread = std::this_thread::get_id();
  // A plain integer is enough, because it is only incremented on the thread that runs the
  // io_context.
  unsigned resumedOnIoThread = 0;
  for (unsigned i = 0; i < jobs; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await onHashPool(job);
          if (std::this_thread::get_id() == ioThread) ++resumedOnIoThread;
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(peak, limit);
  EXPECT_EQ(resumedOnIoThread, jobs);
}

// A finished hash answers its caller at once, not after every hash queued behind it: with
// three rounds of work queued, the first caller resumes while later jobs still wait.
TEST(HashPool, ResultsDoNotQueueBehindWaitingWork) {
  const unsigned jobs = 3 * usableCpuCount();
  // Atomic because pool threads increment it while the io thread reads it.
  std::atomic<unsigned> started{0};
  unsigned startedWhenFirstResumed = 0;
  bool first = true;
  boost::asio::io_context io;
  for (unsigned i = 0; i < jobs; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await onHashPool([&] {
            ++started;
            // With 4 CPUs the 12 jobs start in rounds at about 0, 50 and 100 ms. The first caller
            // resumes near 50 ms, before the last round can start, so it sees fewer than 12.
            std::this_thread::sleep_for(50ms);
            return 0;
          });
          if (first) startedWhenFirstResumed = started.load();
          first = false;
        },
        boost::asio::detached);
  }
  io.run();
  // All jobs did run in the end, so the smaller count below cannot come from lost work.
  EXPECT_EQ(started.load(), jobs);
  EXPECT_LT(startedWhenFirstResumed, jobs);
}

TEST(HashPool, ExceptionsReachTheCaller) {
  boost::asio::io_context io;
  bool caught = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        try {
          // The return type is spelled out because a lambda that only throws would be deduced as
          // returning void.
          co_await onHashPool([]() -> int { throw std::runtime_error("no memory"); });
        } catch (const std::runtime_error&) {
          // The flag is the only evidence: an exception that leaves a coroutine spawned with
          // `detached` is discarded without a trace.
          caught = true;
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(caught);
}

// After the stop, a hash is dropped unrun: a Status-returning one fails with the reason, so
// that its request gets a reply; other work resumes with shut_down. The exit status of the
// process that stopped the pool: 0 when all of that held.
int workAfterTheStop() {
  // Comes before any work is handed over, so both jobs below meet a pool that is already stopped.
  hashPool().stop();
  boost::asio::io_context io;
  bool ran = false, statusDropped = false, otherDropped = false, shutDown = false;
  Status status;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        status = co_await onHashPool(
            [&] {
              ran = true;
              return Status::Ok();
            },
            &statusDropped);
        // An int has no room for a reason, so this drop arrives as an exception. One of another
        // type would leave the coroutine unseen, keep shutDown false and make the exit status 1.
        try {
          co_await onHashPool(
              [&] {
                ran = true;
                return 1;
              },
              &otherDropped);
        } catch (const boost::system::system_error& failure) {
          shutDown = failure.code() == boost::asio::error::shut_down;
        }
      },
      boost::asio::detached);
  io.run();
  // Written to stderr, which gtest shows for the child when the death test fails, so that the
  // failing condition can be read there.
  std::fprintf(stderr, "ran %d, status \"%s\", dropped %d %d, shut_down %d\n", ran,
               status.message().c_str(), statusDropped, otherDropped, shutDown);
  const bool held = !ran && status.message() == "the server is stopping" && statusDropped &&
                    otherDropped && shutDown;
  return held ? 0 : 1;
}

// In a process of its own, since the pool is the process's and stays stopped.
TEST(HashPoolDeathTest, WorkAfterTheStopIsDroppedAndSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts afresh, its pool unmade
  // The statement runs in the child and has to end it: returning from it would count as a failure,
  // hence the explicit exit with the result as its status.
  EXPECT_EXIT(std::exit(workAfterTheStop()), ::testing::ExitedWithCode(0), "");
}

TEST(HashPool, HashesAwaitedFromCoroutinesVerify) {
  boost::asio::io_context io;
  bool match = false;
  // Starts as an error so that a coroutine that never got its result fails the test.
  Status status = Status::Error("not run");
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        status = co_await onHashPool([&] {
          // Writes `match` on a pool thread. It is read only after run() has returned, when the
          // coroutine has resumed with the finished result.
          return verifyHash(kExternalHashes[0].text, kExternalHashes[0].password, &match);
        });
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(match);
}

}  // namespace
}  // namespace qm::credentials
