// SPDX-License-Identifier: MIT
#include "dnstext/text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dnsmsg/layout.h"
#include "dnsmsg/message.h"
#include "dnsmsg/name.h"
#include "dnsmsg/rcode.h"
#include "dnsmsg/wire.h"
#include "util/ipaddr.h"
#include "util/strfmt.h"

namespace dnstext {
namespace {

// Builds the dump text of a decoded DNS message by appending to one string from top to bottom.
// MessageText writes the header, lifts the last OPT record of the additional list ahead of the
// sections, and hands the record lists to appendSection. From there appendRecord picks a form by
// the record's type together with the layout its data holds, and falls back to numbers and hex
// when the two disagree. Field order for SOA, TSIG and options comes from the dnsmsg walks, which
// call back into FieldText. The only shared state is the const tables.
struct Mnemonic {
  uint16_t value;
  std::string_view text;
};

// An opcode with no row, such as 3, leaves the text after "opcode: " empty; there is no numeric
// fallback as there is for types and classes.
constexpr std::array<Mnemonic, 5> OPCODES = {{
    {0, "QUERY"},
    {1, "IQUERY"},
    {2, "STATUS"},
    {4, "NOTIFY"},
    {5, "UPDATE"},
}};

// "ANY" stays in the table so the rule that keeps it out of class texts reads
// as a rule, not as a missing row.
constexpr std::array<Mnemonic, 6> CLASSES = {{
    {1, "IN"},
    {2, "CS"},
    {3, "CH"},
    {4, "HS"},
    {254, "NONE"},
    {255, "ANY"},
}};

// ClassText checks these texts too: a row added here whose text equals a class mnemonic turns that
// class into its CLASS number form.
constexpr std::array<Mnemonic, 84> TYPES = {{
    {0, "None"},     {1, "A"},         {2, "NS"},          {3, "MD"},
    {4, "MF"},       {5, "CNAME"},     {6, "SOA"},         {7, "MB"},
    {8, "MG"},       {9, "MR"},        {10, "NULL"},       {12, "PTR"},
    {13, "HINFO"},   {14, "MINFO"},    {15, "MX"},         {16, "TXT"},
    {17, "RP"},      {18, "AFSDB"},    {19, "X25"},        {20, "ISDN"},
    {21, "RT"},      {23, "NSAP-PTR"}, {24, "SIG"},        {25, "KEY"},
    {26, "PX"},      {27, "GPOS"},     {28, "AAAA"},       {29, "LOC"},
    {30, "NXT"},     {31, "EID"},      {32, "NIMLOC"},     {33, "SRV"},
    {34, "ATMA"},    {35, "NAPTR"},    {36, "KX"},         {37, "CERT"},
    {39, "DNAME"},   {41, "OPT"},      {42, "APL"},        {43, "DS"},
    {44, "SSHFP"},   {46, "RRSIG"},    {47, "NSEC"},       {48, "DNSKEY"},
    {49, "DHCID"},   {50, "NSEC3"},    {51, "NSEC3PARAM"}, {52, "TLSA"},
    {53, "SMIMEA"},  {55, "HIP"},      {56, "NINFO"},      {57, "RKEY"},
    {58, "TALINK"},  {59, "CDS"},      {60, "CDNSKEY"},    {61, "OPENPGPKEY"},
    {62, "CSYNC"},   {63, "ZONEMD"},   {64, "SVCB"},       {65, "HTTPS"},
    {99, "SPF"},     {100, "UINFO"},   {101, "UID"},       {102, "GID"},
    {103, "UNSPEC"}, {104, "NID"},     {105, "L32"},       {106, "L64"},
    {107, "LP"},     {108, "EUI48"},   {109, "EUI64"},     {249, "TKEY"},
    {250, "TSIG"},   {251, "IXFR"},    {252, "AXFR"},      {253, "MAILB"},
    {254, "MAILA"},  {255, "ANY"},     {256, "URI"},       {257, "CAA"},
    {258, "AVC"},    {32768, "TA"},    {32769, "DLV"},     {65535, "Reserved"},
}};

constexpr uint16_t EDNS_OPTION_NSID = 3;
constexpr uint16_t EDNS_OPTION_COOKIE = 10;

constexpr uint64_t SECONDS_PER_DAY = 86400;
constexpr uint64_t SECONDS_PER_HOUR = 3600;
constexpr uint64_t SECONDS_PER_MINUTE = 60;
// Days from 0000-03-01 to 1970-01-01, and the days of one 400-year cycle: the
// date is worked out in years that start in March, so a leap day falls last.
constexpr uint64_t DAYS_TO_EPOCH = 719468;
constexpr uint64_t DAYS_PER_ERA = 146097;

// Returns the first match, or an empty view when the value has no row, so a row with an empty text
// would read as missing. The view points into a string literal and stays valid.
std::string_view lookup(std::span<const Mnemonic> table, uint16_t value) {
  for (const Mnemonic& m : table) {
    if (m.value == value) return m.text;
  }
  return {};
}

// The comparison is case-sensitive, which is what lets class 254 keep "NONE" although type 0 is
// "None".
bool isTypeMnemonic(std::string_view text) {
  return std::any_of(TYPES.begin(), TYPES.end(),
                     [text](const Mnemonic& m) { return m.text == text; });
}

void appendHex(std::string& out, std::span<const uint8_t> data, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
}

// Wire form of record data, for showing a layout under a type it does not
// belong to in the generic form. Such a record can only be built by hand,
// never decoded; one whose names cannot be encoded shows as no data.
std::vector<uint8_t> wireData(const dnsmsg::RData& data) {
  if (const auto* raw = std::get_if<dnsmsg::RawData>(&data)) return *raw;
  util::Result<std::vector<uint8_t>> wire = dnsmsg::EncodeData(data);
  // A failed encoding becomes an empty vector, which appendGeneric shows as length 0 and appendOPT
  // leaves out.
  return wire.ok() ? std::move(*wire) : std::vector<uint8_t>{};
}

void appendHead(std::string& out, const dnsmsg::RR& rr) {
  out += NameText(rr.name);
  out += util::StrFormat("\t%u\t", static_cast<unsigned>(rr.ttl));
  out += ClassText(rr.cls);
  out += '\t';
  out += TypeText(rr.type);
  out += '\t';
}

// Class and type are given as numbers even when they have mnemonics: class 1 with type 16 reads
// CLASS1 and TYPE16. The length is in bytes, not hex digits, and its trailing space stays when
// there is no data.
void appendGeneric(std::string& out, const dnsmsg::RR& rr) {
  std::vector<uint8_t> data = wireData(rr.data);
  out += NameText(rr.name);
  out += util::StrFormat("\t%u\tCLASS%u\tTYPE%u\t\\# %zu ",
                         static_cast<unsigned>(rr.ttl),
                         static_cast<unsigned>(rr.cls),
                         static_cast<unsigned>(rr.type), data.size());
  appendHex(out, data, false);
}

// Shows the fields a layout walk names, one space between them.
struct FieldText {
  std::string& out;
  // Cleared by the first separate() call. One FieldText serves one record; reusing it would put a
  // space before the next record's first field.
  bool first = true;

  void Name(const std::string& name) {
    separate();
    out += NameText(name);
  }
  void AlgorithmName(const std::string& name) {
    separate();
    out += name;
  }
  void U16(uint16_t v) { number(v); }
  void U32(uint32_t v) { number(v); }
  void TimeSigned(uint64_t v) {
    separate();
    out += TimeSignedText(v);
  }
  void Mac(const std::vector<uint8_t>& b) { sized(b, true); }
  void OtherData(const std::vector<uint8_t>& b) { sized(b, false); }
  // An option starts a line of its own, its data shown without its length.
  void OptionCode(uint16_t code) {
    // The break leads instead of trailing, so the header line before the options needs no ending
    // and the caller closes the last line.
    out += '\n';
    switch (code) {
      case EDNS_OPTION_NSID:
        out += "; NSID: ";
        break;
      case EDNS_OPTION_COOKIE:
        out += "; COOKIE: ";
        break;
      default:
        out += util::StrFormat("; OPT=%u: ", static_cast<unsigned>(code));
        break;
    }
  }
  void OptionData(const std::vector<uint8_t>& b) { appendHex(out, b, false); }

  void separate() {
    if (!first) out += ' ';
    first = false;
  }
  void number(uint32_t v) {
    separate();
    out += util::StrFormat("%u", static_cast<unsigned>(v));
  }
  // The space after the length is written even for empty data. The next field adds its own, so an
  // empty MAC followed by ID 4242 reads "0  4242".
  void sized(const std::vector<uint8_t>& b, bool upper) {
    separate();
    out += util::StrFormat("%zu ", b.size());
    appendHex(out, b, upper);
  }
};

// Starts with a newline and leaves the final one to the caller, so it can
// stand in for a record's line.
void appendOPT(std::string& out, const dnsmsg::RR& rr) {
  // An OPT record keeps its version and flags in the TTL field and the UDP size in the class
  // field. A TTL of 0x00020000 gives version 2; 0x01008000 gives version 0 with the DO flag, as
  // the top byte is masked off.
  unsigned version =
      (rr.ttl >> dnsmsg::OPT_VERSION_SHIFT) & dnsmsg::OPT_VERSION_MASK;
  out += "\n;; OPT PSEUDOSECTION:\n";
  out += util::StrFormat("; EDNS: version %u; flags: %s; udp: %u", version,
                         (rr.ttl & dnsmsg::OPT_DO_BIT) != 0 ? "do" : "",
                         static_cast<unsigned>(rr.cls));
  if (const auto* opt = std::get_if<dnsmsg::OPTData>(&rr.data)) {
    FieldText f{out};
    for (const dnsmsg::EDNSOption& o : opt->options) dnsmsg::WalkOption(o, f);
    return;
  }
  // Any other layout is not a list of options; show its bytes rather than
  // hide them.
  std::vector<uint8_t> data = wireData(rr.data);
  if (data.empty()) return;
  out += "\n; RDATA: ";
  appendHex(out, data, false);
}

void appendTSIG(std::string& out, const dnsmsg::RR& rr,
                const dnsmsg::TSIGData& t) {
  out += "\n;; TSIG PSEUDOSECTION:\n; ";
  appendHead(out, rr);
  out += ' ';
  FieldText f{out};
  dnsmsg::WalkTSIG(t, f);
}

// Without the final newline.
void appendRecord(std::string& out, const dnsmsg::RR& rr) {
  const auto* raw = std::get_if<dnsmsg::RawData>(&rr.data);
  switch (rr.type) {
    case dnsmsg::TYPE_A:
    case dnsmsg::TYPE_AAAA: {
      size_t size = rr.type == dnsmsg::TYPE_A ? util::IPV4_LEN : util::IPV6_LEN;
      // Empty data is accepted and prints as a bare head, as in an update that deletes an address
      // set. Any other wrong length goes to the generic form, so FormatIP gets 4 or 16 bytes.
      if (raw == nullptr || (!raw->empty() && raw->size() != size)) break;
      appendHead(out, rr);
      if (!raw->empty()) out += util::FormatIP(*raw);
      return;
    }
    case dnsmsg::TYPE_ANY:
      if (raw == nullptr || !raw->empty()) break;
      appendHead(out, rr);
      return;
    case dnsmsg::TYPE_SOA:
      if (const auto* soa = std::get_if<dnsmsg::SOAData>(&rr.data)) {
        appendHead(out, rr);
        FieldText f{out};
        dnsmsg::WalkSOA(*soa, f);
        return;
      }
      break;
    case dnsmsg::TYPE_TSIG:
      if (const auto* tsig = std::get_if<dnsmsg::TSIGData>(&rr.data)) {
        appendTSIG(out, rr, *tsig);
        return;
      }
      break;
    case dnsmsg::TYPE_OPT:
      if (std::holds_alternative<dnsmsg::OPTData>(rr.data)) {
        appendOPT(out, rr);
        return;
      }
      break;
    default:
      break;
  }
  appendGeneric(out, rr);
}

void appendSection(std::string& out, std::string_view heading,
                   const std::vector<dnsmsg::RR>& records, bool skipOPT) {
  out += "\n;; ";
  out += heading;
  out += " SECTION:\n";
  for (const dnsmsg::RR& rr : records) {
    // The heading is already written, so a list of nothing but OPT records leaves a heading with
    // no lines under it.
    if (skipOPT && rr.type == dnsmsg::TYPE_OPT) continue;
    appendRecord(out, rr);
    out += '\n';
  }
}

}  // namespace

std::string NameText(std::string_view name) {
  std::string out;
  // Once set it stays set: in "\065 \065" the first escape is copied, the space switches to
  // rewriting, and the second escape comes out as "A".
  bool rewriting = false;
  size_t pos = 0;
  while (pos < name.size()) {
    dnsmsg::NameToken t = dnsmsg::ReadNameToken(name, pos);
    if (t.kind == dnsmsg::NameToken::DANGLING) break;
    std::string_view source = name.substr(pos, t.length);
    pos += t.length;
    if (t.kind == dnsmsg::NameToken::SEPARATOR) {
      out += '.';
      continue;
    }
    // The text form never fails, so a number above 255 wraps.
    uint8_t octet = static_cast<uint8_t>(t.value % 256);
    // Tests the wrapped octet: \256 becomes 0 and is written as \000, while a \321 after it
    // becomes 65 and is written as "A".
    rewriting = rewriting || dnsmsg::OctetNeedsEscape(octet);
    if (rewriting) {
      dnsmsg::AppendLabelText(std::span<const uint8_t>(&octet, 1), &out);
    } else {
      out += source;
    }
  }
  return out;
}

std::string TypeText(uint16_t type) {
  std::string_view text = lookup(TYPES, type);
  if (!text.empty()) return std::string(text);
  return util::StrFormat("TYPE%u", static_cast<unsigned>(type));
}

std::string ClassText(uint16_t cls) {
  std::string_view text = lookup(CLASSES, cls);
  if (!text.empty() && !isTypeMnemonic(text)) return std::string(text);
  return util::StrFormat("CLASS%u", static_cast<unsigned>(cls));
}

std::string TimeSignedText(uint64_t seconds) {
  uint64_t days = seconds / SECONDS_PER_DAY;
  uint64_t rest = seconds % SECONDS_PER_DAY;
  // Civil date from a day count, in years starting on 1 March. The year of
  // the era subtracts one day per four years, adds one back per century and
  // takes one per era, so every year comes out as 365 days.
  uint64_t z = days + DAYS_TO_EPOCH;
  uint64_t era = z / DAYS_PER_ERA;
  uint64_t dayOfEra = z - era * DAYS_PER_ERA;
  // For 29 February 2000, dayOfEra is 146096 and the sum 146096 - 100 + 4 - 1 = 145999 divides to
  // year 399. Without the last term it would be 146000, which divides to 400, a year outside the
  // era.
  uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 -
                        dayOfEra / (DAYS_PER_ERA - 1)) /
                       365;
  uint64_t dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // From March on, month lengths repeat in runs of five that total 153 days. Day 365 gives (1825 +
  // 2) / 153 = 11, February, and the next line gives 365 - 337 + 1 = 29.
  uint64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  uint64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  uint64_t month =
      monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  // January and February close the year that began the March before, so their calendar year is one
  // higher: 399 + 4 * 400 + 1 = 2000.
  uint64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return util::StrFormat(
      "%04llu%02llu%02llu%02llu%02llu%02llu",
      static_cast<unsigned long long>(year),
      static_cast<unsigned long long>(month),
      static_cast<unsigned long long>(day),
      static_cast<unsigned long long>(rest / SECONDS_PER_HOUR),
      static_cast<unsigned long long>(rest % SECONDS_PER_HOUR /
                                      SECONDS_PER_MINUTE),
      static_cast<unsigned long long>(rest % SECONDS_PER_MINUTE));
}

std::string MessageText(const dnsmsg::Message& m) {
  std::string out = ";; opcode: ";
  out += lookup(OPCODES, m.opcode);
  out += ", status: ";
  out += dnsmsg::RcodeText(m.rcode);
  out += util::StrFormat(", id: %u\n", static_cast<unsigned>(m.id));

  out += ";; flags:";
  const std::array<std::pair<bool, const char*>, 8> flags = {{
      {m.qr, "qr"},
      {m.aa, "aa"},
      {m.tc, "tc"},
      {m.rd, "rd"},
      {m.ra, "ra"},
      {m.z, "z"},
      {m.ad, "ad"},
      {m.cd, "cd"},
  }};
  for (const auto& [set, name] : flags) {
    if (!set) continue;
    out += ' ';
    out += name;
  }
  // Counts come from the lists, so an OPT record is counted under ADDITIONAL even though it is
  // shown apart from that section.
  out += util::StrFormat(
      "; QUERY: %zu, ANSWER: %zu, AUTHORITY: %zu, ADDITIONAL: %zu\n",
      m.question.size(), m.answer.size(), m.authority.size(),
      m.additional.size());

  const dnsmsg::RR* opt = nullptr;
  for (const dnsmsg::RR& rr : m.additional) {
    // No break: with several OPT records the last one is shown, and appendSection skips them all.
    if (rr.type == dnsmsg::TYPE_OPT) opt = &rr;
  }
  if (opt != nullptr) {
    appendOPT(out, *opt);
    out += '\n';
  }

  if (!m.question.empty()) {
    out += "\n;; QUESTION SECTION:\n";
    for (const dnsmsg::Question& q : m.question) {
      out += ';';
      out += NameText(q.name);
      out += '\t';
      out += ClassText(q.cls);
      out += "\t ";
      out += TypeText(q.type);
      out += '\n';
    }
  }
  if (!m.answer.empty()) appendSection(out, "ANSWER", m.answer, false);
  if (!m.authority.empty()) appendSection(out, "AUTHORITY", m.authority, false);
  // A lone OPT record has already been shown, so the section is dropped. With two or more records
  // the section is written, even if all of them are OPT.
  if (!m.additional.empty() && (opt == nullptr || m.additional.size() > 1)) {
    appendSection(out, "ADDITIONAL", m.additional, true);
  }
  return out;
}

}  // namespace dnstext
