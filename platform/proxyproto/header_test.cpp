/*
 * Checks the header parser, the formatter, the checksum and the SSL TLV decoder against exact
 * bytes and exact error messages. Small builders assemble raw wire bytes, largely without
 * validating them, so the same helpers produce both well-formed and broken headers. One table of
 * valid headers pairs input bytes with the expected parsed form and drives three tests: parsing
 * with foreign bytes behind the header, parsing every proper prefix, and formatting then parsing
 * again. Separate tables list rejected inputs, inputs of other protocols and headers that cannot
 * be formatted. The tests share no mutable state, so they can run in any order.
 */
#include "platform/proxyproto/header.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

namespace orvak::proxyproto {

// GoogleTest finds this by argument-dependent lookup when a Header comparison fails, so it has to
// sit in Header's own namespace and not in the unnamed one below. TLVs appear only as a count: two
// headers that differ just in a TLV's type or value print alike.
void PrintTo(const Header& h, std::ostream* os) {
  *os << "{v" << h.version << " cmd=" << static_cast<int>(h.command) << " fam=" << static_cast<int>(h.family)
      << " tr=" << static_cast<int>(h.transport) << " src=" << h.source.host << "/" << h.source.port
      << " dst=" << h.destination.host << "/" << h.destination.port << " tlvs=" << h.tlvs.size() << "}";
}

namespace {

// Network byte order, high byte first: 443 is 0x01bb and gives the bytes 01 bb. Bits above the low
// 16 are dropped, so callers keep v at 65535 or less.
std::string Be16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// The first argument holds the version in its high four bits and the command in its low four: 0x21
// is version 2 with PROXY, 0x20 is version 2 with LOCAL. The second splits the same way into
// address family and transport, so 0x12 is IPv4 over datagrams. Neither is checked, which lets the
// invalid cases pass values such as 0x31 or 0x41.
std::string V2(uint8_t version_command, uint8_t family, std::string_view body) {
  // The length field counts the body alone, not the 16 fixed bytes. A test that needs a length
  // disagreeing with the bytes present cuts the result afterwards with substr.
  return std::string(kV2Signature) + static_cast<char>(version_command) + static_cast<char>(family) +
         Be16(body.size()) + std::string(body);
}

// The two length bytes count the value only, so a TLV takes three bytes more than its value: type
// 0x01 with "h2" becomes 01 00 02 68 32.
std::string TlvBytes(uint8_t type, std::string_view value) {
  return static_cast<char>(type) + Be16(value.size()) + std::string(value);
}

std::string Ip4(const char* text) {
  std::string b(4, '\0');
  // A non-fatal check, because GoogleTest's ASSERT macros work only in functions returning void.
  // On a bad literal the text is reported and the helper still returns four bytes.
  EXPECT_EQ(::inet_pton(AF_INET, text, b.data()), 1) << text;
  return b;
}

// Like Ip4, but 16 bytes; two of these and two ports make the 36-byte IPv6 address block.
std::string Ip6(const char* text) {
  std::string b(16, '\0');
  EXPECT_EQ(::inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

// Each path fills a fixed field of 108 bytes, padded with NULs; a path of exactly 108 bytes has no
// terminator. The path must not be longer: the unsigned subtraction would wrap to a huge count and
// the string constructor would throw.
std::string UnixPath(std::string_view path) { return std::string(path) + std::string(108 - path.size(), '\0'); }

// An IPv4 address block: 192.0.2.1:56324 -> 198.51.100.2:443.
const std::string kInetBlock = Ip4("192.0.2.1") + Ip4("198.51.100.2") + Be16(56324) + Be16(443);

// Sets the fields as given and checks nothing for consistency, so the Format error cases can
// describe headers that have no wire form, such as version 3 or IPv4 without a transport.
Header Make(int version, Command cmd, Family fam, Transport tr, Address src, Address dst, std::vector<Tlv> tlvs = {}) {
  Header h;
  h.version = version;
  h.command = cmd;
  h.family = fam;
  h.transport = tr;
  h.source = std::move(src);
  h.destination = std::move(dst);
  h.tlvs = std::move(tlvs);
  return h;
}

// Takes a whole version 2 header and returns it seven bytes longer. The checksum TLV has to stay
// last, since its value is written into the final four bytes.
std::string WithCrc(std::string header_without_crc) {
  // Appends a CRC32C TLV and fixes the length and checksum.
  std::string h = header_without_crc + TlvBytes(kTlvCrc32c, std::string(4, '\0'));
  // The length is corrected before the checksum is taken, because the checksum covers the length
  // bytes too. For the IPv4 block with an "h2" TLV the body is 12 + 5 + 7 = 24 bytes, so bytes 14
  // and 15 become 00 18.
  const size_t len = h.size() - kV2FixedSize;
  h[14] = static_cast<char>(len >> 8);
  h[15] = static_cast<char>(len & 0xff);
  // Computed while the checksum's own four bytes are still zero, which is how the receiver has to
  // compute it as well. This uses the function under test; the known answer in TlvTest is what
  // ties it to the real algorithm.
  const uint32_t crc = Crc32c(h);
  // Most significant byte first: the shifts are 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) h[h.size() - 4 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return h;
}

// The input must be exactly one header with nothing behind it: the tests compare its size with the
// parsed size and treat every shorter prefix as incomplete.
struct ValidCase {
  const char* name;
  std::string input;
  Header want;
  std::string source_addr;  // SourceAddr()
  std::string destination_addr;
};

std::vector<ValidCase> ValidCases() {
  using enum Command;
  // 14 bytes of text, 91 of filler and CRLF make 107, the longest line allowed. The invalid table
  // has the same line with one more filler byte.
  const std::string unknown_max = "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n";
  // The client byte 0x07 sets all three kSslClient bits, and four zero bytes give a verify result
  // of 0. Sub-TLVs follow in the same layout as top-level ones. The explicit lengths keep the NUL
  // bytes.
  const std::string ssl = std::string("\x07", 1) + std::string(4, '\0') + TlvBytes(kTlvSslVersion, "TLSv1.3") +
                          TlvBytes(kTlvSslCn, "client");
  const std::string crc_header = WithCrc(V2(0x21, 0x11, kInetBlock + TlvBytes(kTlvAlpn, "h2")));
  // The parser hands back the checksum TLV like any other, so the expected header needs its four
  // raw bytes.
  std::string crc_value = crc_header.substr(crc_header.size() - 4);
  // The LOCAL rows show how much of a body survives. With family byte 0x11 the 12 address bytes
  // are skipped and the TLV behind them is kept; with the unknown 0xff there is no telling where
  // TLVs would start, so the body is ignored and none are expected. An unnamed Unix source has an
  // empty host, shown as "@".
  return {
      {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n",
       Make(1, kProxy, Family::kInet, Transport::kStream, {"192.0.2.1", 56324}, {"198.51.100.2", 443}),
       "192.0.2.1:56324", "198.51.100.2:443"},
      {"v1 TCP6 in canonical form", "PROXY TCP6 2001:DB8:0:0::1 2001:db8::2 65535 0\r\n",
       Make(1, kProxy, Family::kInet6, Transport::kStream, {"2001:db8::1", 65535}, {"2001:db8::2", 0}),
       "[2001:db8::1]:65535", "[2001:db8::2]:0"},
      {"v1 TCP6 IPv4-mapped shows as IPv4", "PROXY TCP6 ::ffff:192.0.2.9 ::1 80 81\r\n",
       Make(1, kProxy, Family::kInet6, Transport::kStream, {"::ffff:192.0.2.9", 80}, {"::1", 81}), "192.0.2.9:80",
       "[::1]:81"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Make(1, kProxy, Family::kUnspec, Transport::kUnspec, {}, {}), "", ""},
      {"v1 UNKNOWN of the longest line, rest ignored", unknown_max,
       Make(1, kProxy, Family::kUnspec, Transport::kUnspec, {}, {}), "", ""},
      {"v2 TCP4 with TLVs",
       V2(0x21, 0x11,
          kInetBlock + TlvBytes(kTlvAlpn, "h2") + TlvBytes(kTlvAuthority, "example.com") +
              TlvBytes(kTlvUniqueId, std::string(128, 'u')) + TlvBytes(kTlvNoop, "") + TlvBytes(0xe0, "custom")),
       Make(2, kProxy, Family::kInet, Transport::kStream, {"192.0.2.1", 56324}, {"198.51.100.2", 443},
            {{kTlvAlpn, "h2"},
             {kTlvAuthority, "example.com"},
             {kTlvUniqueId, std::string(128, 'u')},
             {kTlvNoop, ""},
             {0xe0, "custom"}}),
       "192.0.2.1:56324", "198.51.100.2:443"},
      {"v2 UDP4", V2(0x21, 0x12, kInetBlock),
       Make(2, kProxy, Family::kInet, Transport::kDgram, {"192.0.2.1", 56324}, {"198.51.100.2", 443}),
       "192.0.2.1:56324", "198.51.100.2:443"},
      {"v2 TCP6", V2(0x21, 0x21, Ip6("2001:db8::1") + Ip6("2001:db8::2") + Be16(1) + Be16(2)),
       Make(2, kProxy, Family::kInet6, Transport::kStream, {"2001:db8::1", 1}, {"2001:db8::2", 2}), "[2001:db8::1]:1",
       "[2001:db8::2]:2"},
      {"v2 UDP6", V2(0x21, 0x22, Ip6("::1") + Ip6("::2") + Be16(53) + Be16(5353)),
       Make(2, kProxy, Family::kInet6, Transport::kDgram, {"::1", 53}, {"::2", 5353}), "[::1]:53", "[::2]:5353"},
      {"v2 Unix stream", V2(0x21, 0x31, UnixPath("/run/client.sock") + UnixPath("/run/lb.sock")),
       Make(2, kProxy, Family::kUnix, Transport::kStream, {"/run/client.sock", 0}, {"/run/lb.sock", 0}),
       "/run/client.sock", "/run/lb.sock"},
      {"v2 Unix datagram, unnamed", V2(0x21, 0x32, UnixPath("") + UnixPath(std::string(108, 'p'))),
       Make(2, kProxy, Family::kUnix, Transport::kDgram, {"", 0}, {std::string(108, 'p'), 0}), "@",
       std::string(108, 'p')},
      {"v2 PROXY without addresses keeps TLVs", V2(0x21, 0x00, TlvBytes(kTlvAuthority, "a.example")),
       Make(2, kProxy, Family::kUnspec, Transport::kUnspec, {}, {}, {{kTlvAuthority, "a.example"}}), "", ""},
      {"v2 LOCAL with a TLV", V2(0x20, 0x00, TlvBytes(kTlvNoop, "xy")),
       Make(2, kLocal, Family::kUnspec, Transport::kUnspec, {}, {}, {{kTlvNoop, "xy"}}), "", ""},
      {"v2 LOCAL discards addresses", V2(0x20, 0x11, kInetBlock + TlvBytes(kTlvAlpn, "h2")),
       Make(2, kLocal, Family::kUnspec, Transport::kUnspec, {}, {}, {{kTlvAlpn, "h2"}}), "", ""},
      {"v2 LOCAL with an unknown family and junk", V2(0x20, 0xff, "\x01\x02"),
       Make(2, kLocal, Family::kUnspec, Transport::kUnspec, {}, {}), "", ""},
      {"v2 with a valid CRC32C", crc_header,
       Make(2, kProxy, Family::kInet, Transport::kStream, {"192.0.2.1", 56324}, {"198.51.100.2", 443},
            {{kTlvAlpn, "h2"}, {kTlvCrc32c, crc_value}}),
       "192.0.2.1:56324", "198.51.100.2:443"},
      {"v2 with an SSL TLV", V2(0x21, 0x11, kInetBlock + TlvBytes(kTlvSsl, ssl)),
       Make(2, kProxy, Family::kInet, Transport::kStream, {"192.0.2.1", 56324}, {"198.51.100.2", 443},
            {{kTlvSsl, ssl}}),
       "192.0.2.1:56324", "198.51.100.2:443"},
  };
}

TEST(ParseTest, ValidHeaders) {
  // Bytes after the header (the next protocol's) are never taken.
  const std::string after = "GET / HTTP/1.1\r\n\r\n";
  for (const auto& c : ValidCases()) {
    SCOPED_TRACE(c.name);
    // With foreign bytes appended, the size check below proves that the parser found the header's
    // end by itself and did not just take the whole input.
    Parsed p = Parse(c.input + after);
    // Fatal, because size and header mean something only for kHeader; a failure here ends the
    // test, and the trace names the row.
    ASSERT_EQ(p.outcome, Outcome::kHeader) << p.error;
    EXPECT_EQ(p.size, c.input.size());
    EXPECT_EQ(p.header, c.want);
    EXPECT_EQ(p.header.SourceAddr(), c.source_addr);
    EXPECT_EQ(p.header.DestinationAddr(), c.destination_addr);
  }
}

TEST(ParseTest, TruncatedHeadersNeedNoMoreThanTheirOwnBytes) {
  // Every proper prefix asks for more, and never for a byte past the header:
  // a reader that reads what `need` says stops exactly at the header's end.
  for (const auto& c : ValidCases()) {
    SCOPED_TRACE(c.name);
    // Starts at the empty input, which must also ask for more, and stops one byte short of the
    // whole header.
    for (size_t n = 0; n < c.input.size(); ++n) {
      Parsed p = Parse(std::string_view(c.input).substr(0, n));
      ASSERT_EQ(p.outcome, Outcome::kNeedMore) << "prefix " << n << ": " << p.error;
      // A need of zero would leave a reader waiting without ever making progress.
      EXPECT_GE(p.need, 1u) << "prefix " << n;
      // The 28-byte UDP4 header, cut after its 16 fixed bytes, may ask for at most 12 more. Asking
      // for 13 would make a reader take a byte of the next protocol.
      EXPECT_LE(n + p.need, c.input.size()) << "prefix " << n;
    }
  }
}

TEST(ParseTest, InvalidHeaders) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
    // Only the size limit row sets this; the others run with the default limit.
    ParseOptions options = {};
  };
  const std::string tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.2 ";
  // A checksum field of four zeros is wrong for these bytes. As the field counts as zero in the
  // calculation, Crc32c over this same string is also the value the parser reports, which the
  // mismatch row uses.
  const std::string no_crc = V2(0x21, 0x11, kInetBlock + TlvBytes(kTlvCrc32c, std::string(4, '\0')));
  // Some numbers in the messages follow from the layout. TLVs behind an IPv4 block start at byte
  // 16 + 12 = 28. The overrunning TLV is 13 bytes cut to 6, hence 7 missing. A line of 106 bytes
  // without CR is already lost, as CRLF would make it 108. "UD" is reported for "PROXY UDP"
  // because "U" could still begin UNKNOWN. Rows with NULs pass explicit lengths, since a plain
  // literal would end at the first one.
  const Case cases[] = {
      {"unknown v1 protocol, told before the line ends", "PROXY TCP5 ",
       R"(invalid PROXY v1 header: unknown protocol "TCP5")"},
      // Told at the first byte that no protocol name allows, as the same
      // bytes read one at a time would be.
      {"unknown v1 protocol prefix", "PROXY UDP", R"(invalid PROXY v1 header: unknown protocol "UD")"},
      {"too few fields", tcp4 + "56324\r\n", "invalid PROXY v1 header: TCP4 needs 4 fields after the protocol, got 3"},
      {"too many fields", tcp4 + "1 2 3\r\n", "invalid PROXY v1 header: more than 4 fields after TCP4"},
      {"too many fields, told before the line ends", tcp4 + "1 2 ",
       "invalid PROXY v1 header: more than 4 fields after TCP4"},
      {"IPv6 source in TCP4", "PROXY TCP4 2001:db8::1 192.0.2.1 1 2\r\n",
       R"(invalid PROXY v1 header: invalid source address "2001:db8::1")"},
      {"IPv4 destination in TCP6", "PROXY TCP6 ::1 192.0.2.1 1 2\r\n",
       R"(invalid PROXY v1 header: invalid destination address "192.0.2.1")"},
      {"empty field from a double space", "PROXY TCP4  192.0.2.1 198.51.100.2 1\r\n",
       R"(invalid PROXY v1 header: invalid source address "")"},
      {"IPv4 octet with a leading zero", "PROXY TCP4 192.0.2.01 198.51.100.2 1 2\r\n",
       R"(invalid PROXY v1 header: invalid source address "192.0.2.01")"},
      // A NUL would end the address for the C parser: never a shorter one.
      {"NUL inside the source address", std::string("PROXY TCP4 1.2.3.4\0 5.6.7.8 1 2\r\n", 33),
       R"(invalid PROXY v1 header: invalid source address "1.2.3.4\x00")"},
      {"NUL after the destination address", std::string("PROXY TCP6 ::1 ::2\0\0 1 2\r\n", 26),
       R"(invalid PROXY v1 header: invalid destination address "::2\x00\x00")"},
      {"port above 65535", tcp4 + "65536 443\r\n", R"(invalid PROXY v1 header: invalid source port "65536")"},
      {"port with a leading zero", tcp4 + "1 0443\r\n", R"(invalid PROXY v1 header: invalid destination port "0443")"},
      {"negative port", tcp4 + "-1 443\r\n", R"(invalid PROXY v1 header: invalid source port "-1")"},
      {"bare LF", tcp4 + "1 2\n", "invalid PROXY v1 header: line ends in LF without CR"},
      {"CR inside the line", "PROXY TCP4 192.0.2.1\rx", "invalid PROXY v1 header: CR not followed by LF"},
      {"108-byte line", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n",
       "invalid PROXY v1 header: no line end within 107 bytes"},
      {"107 bytes without a line end", "PROXY UNKNOWN " + std::string(93, 'x'),
       "invalid PROXY v1 header: no line end within 107 bytes"},
      {"line that can no longer end in time", "PROXY TCP4 " + std::string(95, '1'),
       "invalid PROXY v1 header: no line end within 107 bytes"},
      {"v2 version 1", V2(0x11, 0x11, kInetBlock), "invalid PROXY v2 header: unsupported version 1"},
      {"v2 version 3", V2(0x31, 0x11, kInetBlock), "invalid PROXY v2 header: unsupported version 3"},
      {"v2 unknown command", V2(0x22, 0x11, kInetBlock), "invalid PROXY v2 header: unknown command 0x2"},
      {"v2 unknown family", V2(0x21, 0x41, kInetBlock),
       "invalid PROXY v2 header: unknown address family and transport 0x41"},
      {"v2 family without transport", V2(0x21, 0x10, kInetBlock),
       "invalid PROXY v2 header: unknown address family and transport 0x10"},
      {"v2 transport without family", V2(0x21, 0x01, ""),
       "invalid PROXY v2 header: unknown address family and transport 0x01"},
      {"v2 length short of IPv4 addresses, told from the fixed part",
       V2(0x21, 0x11, kInetBlock.substr(0, 11)).substr(0, 16),
       "invalid PROXY v2 header: length 11 too short for IPv4 addresses (12 bytes)"},
      {"v2 length short of IPv6 addresses", V2(0x21, 0x21, std::string(35, '\0')),
       "invalid PROXY v2 header: length 35 too short for IPv6 addresses (36 bytes)"},
      {"v2 length short of Unix addresses", V2(0x21, 0x31, std::string(215, '\0')),
       "invalid PROXY v2 header: length 215 too short for Unix addresses (216 bytes)"},
      {"v2 truncated TLV", V2(0x21, 0x11, kInetBlock + std::string("\x01\x00", 2)),
       "invalid PROXY v2 header: truncated TLV at byte 28"},
      {"v2 TLV overrunning the header", V2(0x21, 0x11, kInetBlock + TlvBytes(kTlvAlpn, "h2h2h2h2h2").substr(0, 6)),
       "invalid PROXY v2 header: TLV 0x01 at byte 28 overruns the header by 7 bytes"},
      {"v2 CRC32C mismatch", no_crc,
       fmt::format("invalid PROXY v2 header: CRC32C mismatch: header says 00000000, bytes give {:08x}",
                   Crc32c(no_crc))},
      {"v2 CRC32C of the wrong size", V2(0x21, 0x11, kInetBlock + TlvBytes(kTlvCrc32c, "abc")),
       "invalid PROXY v2 header: CRC32C TLV of 3 bytes, want 4"},
      {"v2 unique ID too long", V2(0x21, 0x11, kInetBlock + TlvBytes(kTlvUniqueId, std::string(129, 'u'))),
       "invalid PROXY v2 header: unique ID of 129 bytes exceeds 128"},
      {"v2 above the size limit, told from the fixed part", V2(0x21, 0x11, std::string(100, '\0')).substr(0, 16),
       "invalid PROXY v2 header: 116 bytes exceed the limit of 64", ParseOptions{64}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.input, c.options);
    ASSERT_EQ(p.outcome, Outcome::kInvalid) << "need " << p.need;
    EXPECT_TRUE(p.error.Is(kInvalidHeader));
    // The whole text is compared, so rewording a parser message means changing this table too.
    EXPECT_EQ(p.error.message(), c.error);
  }
}

TEST(ParseTest, OtherProtocolsAreNoHeader) {
  // Each input leaves both header forms at some byte, and that byte settles the outcome however
  // short the input is: "POST" fails at its second. The signature row differs from the real one
  // only in its last byte, CR for LF, so all 12 bytes must be compared.
  const std::string_view cases[] = {
      "GET / HTTP/1.1\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      std::string_view("\x16\x03\x01\x02\x00\x01", 6),  // TLS ClientHello
      "POST",
      "PROXX",
      "PROXY\t",
      "proxy TCP4",
      "\r\n\r\nX",
      std::string_view("\r\n\r\n\0\r\nQUIT\r", 12),
      "\n",
  };
  for (std::string_view in : cases) {
    EXPECT_EQ(Parse(in).outcome, Outcome::kNoHeader) << in;
  }
}

TEST(FormatTest, WireForms) {
  const Header v1 =
      Make(1, Command::kProxy, Family::kInet, Transport::kStream, {"192.0.2.1", 56324}, {"198.51.100.2", 443});
  EXPECT_EQ(Format(v1).value(), "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n");
  Header v2 = v1;
  v2.version = 2;
  v2.tlvs = {{kTlvAlpn, "h2"}};
  // Written out by hand rather than with the builders above, so an error shared by builder and
  // formatter cannot hide. The length 00 11 is 17: 12 address bytes and a 5-byte TLV. The ports
  // are dc 04 for 56324 and 01 bb for 443.
  EXPECT_EQ(Format(v2).value(), std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x11", 16) +
                                    std::string("\xc0\x00\x02\x01\xc6\x33\x64\x02\xdc\x04\x01\xbb", 12) +
                                    std::string("\x01\x00\x02h2", 5));
  // An IPv4 host is accepted in an IPv6 header and written in its mapped form, since both
  // addresses of a TCP6 line must be IPv6.
  Header v6 = Make(1, Command::kProxy, Family::kInet6, Transport::kStream, {"192.0.2.9", 1}, {"2001:db8::2", 2});
  EXPECT_EQ(Format(v6).value(), "PROXY TCP6 ::ffff:192.0.2.9 2001:db8::2 1 2\r\n");
  EXPECT_EQ(Format(Header{}).value(), "PROXY UNKNOWN\r\n");
}

TEST(FormatTest, RoundTrips) {
  for (const auto& c : ValidCases()) {
    SCOPED_TRACE(c.name);
    Parsed first = Parse(c.input);
    ASSERT_EQ(first.outcome, Outcome::kHeader);
    auto bytes = Format(first.header);
    ASSERT_TRUE(bytes) << bytes.error();
    Parsed again = Parse(*bytes);
    ASSERT_EQ(again.outcome, Outcome::kHeader) << again.error;
    EXPECT_EQ(again.size, bytes->size());
    // Headers are compared, not bytes, because formatting need not restore the input:
    // "2001:DB8:0:0::1" comes back as "2001:db8::1", and the ignored text after UNKNOWN is gone.
    EXPECT_EQ(again.header, first.header);
  }
}

TEST(FormatTest, Errors) {
  const Address a{"192.0.2.1", 1};
  struct Case {
    const char* name;
    Header h;
    std::string error;
  };
  // Each row breaks one rule. In "bad destination" the IPv4 source is fine for IPv6, so the error
  // names the destination. In "oversize" the TLV's 65530 bytes fit its own length field, but 16 +
  // 12 + 3 + 65530 = 65561 exceeds the 65551 a header can have.
  const Case cases[] = {
      {"v1 with TLVs", Make(1, Command::kProxy, Family::kInet, Transport::kStream, a, a, {{kTlvNoop, ""}}),
       "PROXY v1 headers carry no TLVs"},
      {"v1 Unix", Make(1, Command::kProxy, Family::kUnix, Transport::kStream, {"/a", 0}, {"/b", 0}),
       "PROXY v1 headers carry no Unix addresses"},
      {"v1 UDP", Make(1, Command::kProxy, Family::kInet, Transport::kDgram, a, a), "PROXY v1 headers are for TCP only"},
      {"IPv6 in an IPv4 header", Make(2, Command::kProxy, Family::kInet, Transport::kStream, {"::1", 1}, a),
       R"(invalid IPv4 source address "::1")"},
      {"bad destination", Make(1, Command::kProxy, Family::kInet6, Transport::kStream, a, {"x", 1}),
       R"(invalid IPv6 destination address "x")"},
      {"Unix path too long",
       Make(2, Command::kProxy, Family::kUnix, Transport::kStream, {std::string(109, 'p'), 0}, {"/b", 0}),
       "invalid Unix socket path \"" + std::string(109, 'p') + "\""},
      {"family without transport", Make(2, Command::kProxy, Family::kInet, Transport::kUnspec, a, a),
       "PROXY v2 headers cannot combine family IPv4 with that transport"},
      {"two CRC32C TLVs",
       Make(2, Command::kProxy, Family::kInet, Transport::kStream, a, a, {{kTlvCrc32c, ""}, {kTlvCrc32c, ""}}),
       "more than one CRC32C TLV"},
      {"oversize", Make(2, Command::kProxy, Family::kInet, Transport::kStream, a, a, {{0xe0, std::string(65530, 'x')}}),
       "PROXY v2 header of 65561 bytes is too long"},
      {"unknown version", Make(3, Command::kProxy, Family::kInet, Transport::kStream, a, a),
       "unknown PROXY protocol version 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Format(c.h);
    // The streamed value is evaluated only when the check fails, which is when the result does
    // hold a string.
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(TlvTest, Crc32cAndSsl) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);  // the algorithm's check value
  // Client byte 0x05 is 0x01 | 0x04, leaving out the connection certificate bit. The verify result
  // is four bytes, high byte first, so 00 00 00 09 reads as 9.
  const std::string ssl =
      std::string("\x05\x00\x00\x00\x09", 5) + TlvBytes(kTlvSslVersion, "TLSv1.3") + TlvBytes(kTlvSslCn, "client");
  auto info = ParseSsl(ssl);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->client, kSslClientSsl | kSslClientCertSess);
  EXPECT_EQ(info->verify, 9u);
  ASSERT_NE(info->Find(kTlvSslCn), nullptr);
  EXPECT_EQ(info->Find(kTlvSslCn)->value, "client");
  EXPECT_EQ(info->Find(kTlvSslVersion)->value, "TLSv1.3");
  // Five bytes is the least: one for the client bits and four for the verify result, with no
  // sub-TLVs.
  EXPECT_EQ(ParseSsl(std::string("\x01\x00", 2)).error().message(), "SSL TLV of 2 bytes, want at least 5");
  // Offsets count from the start of the SSL value, so the first sub-TLV is at byte 5. It claims 3
  // + 9 = 12 bytes where 6 are present, an overrun of 6.
  EXPECT_EQ(ParseSsl(std::string(5, '\0') + std::string("\x21\x00\x09TLS", 6)).error().message(),
            "invalid PROXY v2 header: TLV 0x21 at byte 5 overruns the header by 6 bytes");
}

}  // namespace
}  // namespace orvak::proxyproto
