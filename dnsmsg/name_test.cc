// SPDX-License-Identifier: MIT
#include "dnsmsg/name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/testutil.h"

namespace dnsmsg {
namespace {

// Checks the conversions between a name's presentation text, where a backslash escapes the next
// character or three decimal digits, and its wire form of length-prefixed labels ending in a zero
// octet. Each test walks a table of cases and names the current row through SCOPED_TRACE, so a
// failure points at its row. The text helpers are tried first, then encoding with its failures,
// the lowercased canonical form, and the way back from raw octets to escaped text. In the C++
// literals a doubled backslash is one character of the name.
TEST(NameTest, FullyQualifiedAndCompletion) {
  static const struct {
    const char* name;
    const char* in;
    bool fqdn;
    const char* completed;
  } cases[] = {
      {"plain", "a.b", false, "a.b."},
      {"qualified", "a.b.", true, "a.b."},
      {"root", ".", true, "."},
      {"empty", "", false, "."},
      {"escaped final dot", "a\\.", false, "a\\.."},
      {"escaped backslash before dot", "a\\\\.", true, "a\\\\."},
      {"three backslashes", "a\\\\\\.", false, "a\\\\\\.."},
      {"escaped dot inside", "a\\.b.", true, "a\\.b."},
      {"dangling backslash", "a\\", false, "a\\."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsFqdn(c.in), c.fqdn);
    EXPECT_EQ(Fqdn(c.in), c.completed);
  }
}

// Starts are offsets into the text, escapes included, not into the wire form. In a\.b.example. the
// dot at offset 2 is escaped and the one at 4 separates, so the second label starts at 5.
TEST(NameTest, SplitLabelsGivesLabelStarts) {
  static const struct {
    const char* name;
    const char* in;
    std::vector<size_t> starts;
  } cases[] = {
      {"root", ".", {}},
      {"three labels", "host.zone.example.", {0, 5, 10}},
      {"relative", "host.zone", {0, 5}},
      {"escaped dot", "a\\.b.example.", {0, 5}},
      {"escaped backslash then dot", "a\\\\.b.", {0, 4}},
      {"single label", "host.", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitLabels(c.in), c.starts);
  }
}

TEST(NameTest, NameToWireReadsEscapes) {
  static const struct {
    const char* name;
    const char* in;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"root", ".", {0}},
      {"two labels", "ab.c.", {2, 'a', 'b', 1, 'c', 0}},
      {"escaped dot", "a\\.b.", {3, 'a', '.', 'b', 0}},
      {"decimal escape", "\\065\\000\\255.", {3, 'A', 0, 255, 0}},
      {"short digit run is a plain escape", "\\1a.", {2, '1', 'a', 0}},
      {"escaped space", "a\\ b.", {3, 'a', ' ', 'b', 0}},
      {"63-octet label",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.",
       [] {
         // Braces make one element of value 63, the length octet; parentheses would make 63 zero
         // octets.
         std::vector<uint8_t> w{63};
         w.insert(w.end(), 63, 'a');
         w.push_back(0);
         return w;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<std::vector<uint8_t>> wire = NameToWire(c.in);
    ASSERT_OK(wire.status());
    EXPECT_EQ(*wire, c.wire);
  }
}

// NameToWire does not complete a relative name, so "a.b" fails here; callers that accept such
// names pass them through Fqdn first.
TEST(NameTest, NameToWireRejectsUnencodableNames) {
  // 4 labels of 63 octets and a root make 257 octets.
  std::string label63(63, 'a');
  std::string tooLong =
      label63 + "." + label63 + "." + label63 + "." + label63 + ".";
  static const struct {
    const char* name;
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"empty label", "a..b."},
      {"leading dot", ".a."},
      {"double root", ".."},
      {"64-octet label", std::string(64, 'a') + "."},
      {"relative", "a.b"},
      {"dangling backslash", "a.\\"},
      {"escape above 255", "\\256."},
      {"longer than 255 octets", tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Result<std::vector<uint8_t>> wire = NameToWire(c.in);
    ASSERT_FALSE(wire.ok());
    EXPECT_EQ(wire.status().message(), "dns: bad rdata");
  }
}

// The escape \091 is decoded to "[", which lies just past "Z": lowercasing by setting bit 0x20
// without a range check would turn it into "{" (0x7B).
TEST(NameTest, CanonicalFormLowercasesLettersOnly) {
  util::Result<std::vector<uint8_t>> wire =
      CanonicalNameToWire("Dyn\\091Z\\..");
  ASSERT_OK(wire.status());
  // "[" (0x5B) and "." stay, letters go lower case.
  EXPECT_EQ(*wire, (std::vector<uint8_t>{6, 'd', 'y', 'n', '[', 'z', '.', 0}));
}

TEST(NameTest, LabelTextEscapesSpecialOctets) {
  static const struct {
    const char* name;
    std::vector<uint8_t> label;
    const char* text;
  } cases[] = {
      {"plain", {'a', 'B', '-', '0'}, "aB-0"},
      {"specials",
       {' ', '"', '\'', '(', ')', '.', ';', '@', '\\'},
       "\\ \\\"\\'\\(\\)\\.\\;\\@\\\\"},
      {"controls and high octets",
       {0x00, 0x07, 0x1F, 0x7F, 0x80, 0xFF},
       "\\000\\007\\031\\127\\128\\255"},
      {"edges that stand as themselves", {0x21, 0x7E}, "!~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh string for each row, because AppendLabelText adds to what is already there.
    std::string out;
    AppendLabelText(c.label, &out);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
}  // namespace dnsmsg
