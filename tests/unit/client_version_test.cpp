/*
 * Checks how parseClientVersion turns a text value into a ClientVersion. One table holds values it
 * accepts with the flags they give, the other holds values it refuses, and a last test looks at
 * the wording for a number too large. Both table tests start with the flags set to true, so a
 * parser that leaves its output untouched fails.
 */
#include "api/accounts/client_version.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::api {
namespace {

struct VersionCase {
  std::string value;
  bool announced;
  bool enableAPIVersion2;
};

class VersionParses : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionParses, SetsTheFlags) {
  ClientVersion version{true, true};  // stale values must be overwritten
  Status status = parseClientVersion(GetParam().value, &version);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(version.announced, GetParam().announced);
  EXPECT_EQ(version.enableAPIVersion2, GetParam().enableAPIVersion2);
}

// The cases sit around the threshold of 200: 199 is announced without version 2, 200 turns it on.
// Signs and leading zeros count by number, so "+199" stays below and "000200" reaches it. The two
// longest values are the ends of the signed 64-bit range.
INSTANTIATE_TEST_SUITE_P(
    Values, VersionParses,
    testing::Values(VersionCase{"", false, false},  // empty: as if absent
                    VersionCase{"200", true, true}, VersionCase{"250", true, true},
                    VersionCase{"199", true, false}, VersionCase{"0", true, false},
                    VersionCase{"-5", true, false}, VersionCase{"+200", true, true},
                    VersionCase{"+199", true, false}, VersionCase{"000200", true, true},
                    VersionCase{"-0", true, false}, VersionCase{"9223372036854775807", true, true},
                    VersionCase{"-9223372036854775808", true, false}));

class VersionRefused : public testing::TestWithParam<std::string> {};

TEST_P(VersionRefused, FailsNamingTheValue) {
  ClientVersion version{true, true};
  Status status = parseClientVersion(GetParam(), &version);
  ASSERT_FALSE(status.ok());
  // The value has to appear between double quotes exactly as given, so the stray blank in "200 "
  // stays visible.
  EXPECT_NE(status.message().find("\"" + GetParam() + "\""), std::string::npos) << status.message();
  // A refused value clears both flags, so a caller never sees stale ones beside the error.
  EXPECT_FALSE(version.announced);
  EXPECT_FALSE(version.enableAPIVersion2);
}

// A blank, a second sign or a digit outside ASCII is refused, not skipped, and so is the first
// number past either end of the 64-bit range.
INSTANTIATE_TEST_SUITE_P(Values, VersionRefused,
                         testing::Values("2.0", "200a", "1e3", "abc", "+", "-", "+-5", "-+5", "--5",
                                         "2 00", "200 ", " 200", "0x10", "２００",
                                         "9223372036854775808", "-9223372036854775809",
                                         "99999999999999999999999"));

TEST(VersionRange, SaysWhenTheValueIsOutOfRange) {
  ClientVersion version;
  Status status = parseClientVersion("9223372036854775808", &version);
  EXPECT_NE(status.message().find("out of range"), std::string::npos) << status.message();
}

}  // namespace
}  // namespace qm::api
