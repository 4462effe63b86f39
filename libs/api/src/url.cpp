/*
 * Parses absolute URLs into a Url following the WHATWG URL standard's rules for special schemes,
 * hosts and percent-encode sets, and encodes and decodes form fields and path segments. parse_url
 * drops surrounding controls and inner tabs and newlines, reads the scheme, and cuts off the
 * fragment and then the query. It then splits the authority into credentials, host and port.
 * parse_host sends bracketed text to parse_ipv6, percent-encodes opaque hosts, and maps special
 * hosts through ICU UTS 46 before trying IPv4. Special paths go through parse_special_path, which
 * resolves dot segments, and Url's members rebuild text from the parsed parts. The only state
 * shared between calls is the ICU mapper that domain_to_ascii opens once.
 */
#include "vorlix/api/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "vorlix/unicode.h"

namespace vorlix::api {
namespace {

// One text serves for every host that fails the ICU mapping, including when the mapper cannot be
// opened.
constexpr std::string_view kInvalidHost = "invalid international domain name";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Meaningful only for a character that has passed is_hex.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// Schemes with a default port are special. file is special too but has no default port, and an
// unlisted scheme yields nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Percent-encode sets of the standard: the C0 control set plus extra bytes.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Any byte below 0x20 or above 0x7E is always encoded, which covers DEL and every byte of a
// multi-byte UTF-8 character. Each set then adds its own printable bytes; C0 adds none.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view extra) { return extra.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return any(" \"<>`");
    case EncodeSet::Query: return any(" \"#<>");
    case EncodeSet::SpecialQuery: return any(" \"#<>'");
    case EncodeSet::Path: return any(" \"#<>?^`{}");
    case EncodeSet::Userinfo: return any(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

// Appends each byte either as it is or as %XX in upper-case hex, so é (C3 A9) becomes %C3%A9.
void encode_into(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
}

// A % not followed by two hex digits stays literal: %4 and %zz pass through unchanged, while %41
// becomes A. The decoded bytes are not checked for UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- IPv4 -------------------------------------------------------------------

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // 0x or 0X selects hex and a leading 0 selects octal. 0x alone reads as 0, and 08 fails because
  // 8 is not an octal digit.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Capping keeps the value above every limit parse_ipv4 checks (at most 2^32) without
    // overflowing 64 bits.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: already out of range
  }
  return value;
}

// Always returns at least one part: "" gives [""], and "a." gives ["a", ""].
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Decides whether a host must be parsed as IPv4. One trailing dot is ignored, then the last label
// must be all decimal digits or 0x followed by hex digits. Example: "1.2.3.4." is true, while
// "example.com" and "." are false.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  // One trailing dot is dropped, as in ends_in_number, before the limit of four parts is checked.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  // Every part but the last must fit in one byte; the last part fills the remaining bytes.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  }
  // With n numbers, the last may span 5-n bytes: the limit is 2^32 for one number and 2^8 for
  // four. Example: for 192.168.1 the limit is 2^16 and the address is 192<<24 + 168<<16 + 1,
  // giving 192.168.0.1.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// ---- IPv6 -------------------------------------------------------------------

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  // Reads the text between the brackets into eight 16-bit pieces, then serialises them in
  // canonical form. piece counts where the next piece goes, and compress records the piece index
  // where :: stood.
  const std::string bad = "invalid IPv6 address";
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  // A leading colon must begin a ::.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(bad);
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::unexpected(bad);
    // An empty piece between colons marks ::; a second one is refused.
    if (at(p) == ':') {
      if (compress) return std::unexpected(bad);
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    // At most four hex digits are read per piece. A fifth digit fails the separator check below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A dot means the digits just read begin an embedded IPv4 address. The parser steps back over
    // them and reads four decimal parts filling two pieces, so the address must start at piece 6
    // or earlier.
    if (at(p) == '.') {
      if (length == 0) return std::unexpected(bad);
      p -= length;
      if (piece > 6) return std::unexpected(bad);
      int seen = 0;
      while (p < in.size()) {
        std::optional<std::uint32_t> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::unexpected(bad);
          }
        }
        if (!is_digit(at(p))) return std::unexpected(bad);
        while (is_digit(at(p))) {
          std::uint32_t digit = at(p) - '0';
          // A part with a leading zero, such as 01, is refused, as is any part above 255.
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return std::unexpected(bad);
          } else {
            *v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return std::unexpected(bad);
          ++p;
        }
        // Two IPv4 parts fill one piece, high byte first: 1.2 gives 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::unexpected(bad);
      break;
    }
    // A colon after a piece must be followed by more text, so a trailing single colon fails.
    // Anything other than a colon or the end of the text is refused.
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::unexpected(bad);
    } else if (p < in.size()) {
      return std::unexpected(bad);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // The pieces read after :: move to the end of the array, and zeros take their place. Example:
  // 1::2 reads 1 and 2 with compress 1; then 2 moves to piece 7, giving 1:0:0:0:0:0:0:2.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(bad);
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  // best_len starts at 1, so a single zero piece is never compressed. Of equal runs, the first is
  // kept.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  // Pieces are written in lower-case hex without leading zeros. Example: 2001:db8:0:0:1:0:0:1
  // gives [2001:db8::1:0:0:1], where the first of the two equal runs is compressed.
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- Hosts ------------------------------------------------------------------

bool forbidden_domain_byte(unsigned char c) {
  // Flags bytes no host may hold: controls, space, DEL, % and the listed delimiters.
  return c <= 0x20 || c == 0x7F || c == '%' || std::strchr("#/:<>?@[\\]^|", c) != nullptr;
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // The mapper is opened once, on the first call, and shared by every later call. If the open
  // fails, it stays null and every call fails.
  static UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                           UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                       &status);
  if (!idna) return std::unexpected(std::string(kInvalidHost));
  // Allows four output bytes per input byte plus slack. A result that does not fit sets a failure
  // status, and the host is refused.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // The standard turns the hyphen and DNS-length checks off.
  constexpr uint32_t kIgnored = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // An empty result is refused as well, so the mapping never yields an empty host.
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || n == 0) {
    return std::unexpected(std::string(kInvalidHost));
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  // Bracketed text is IPv6 whatever the scheme; a missing closing bracket fails.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // An opaque host, from a non-special scheme, keeps its case and its % escapes. % and DEL are let
  // through, and bytes outside printable ASCII are percent-encoded.
  if (!special) {
    for (char c : input) {
      if (c != '%' && forbidden_domain_byte(static_cast<unsigned char>(c)) && c != 0x7F) {
        return std::unexpected("invalid domain character");
      }
    }
    std::string out;
    encode_into(out, input, EncodeSet::C0);
    return out;
  }
  // Special hosts are percent-decoded before mapping, so %41 counts as A. They are checked again
  // after mapping, because decoding can produce a forbidden byte.
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return std::unexpected("invalid domain character");
  }
  // A host ending in a number must be a valid IPv4 address, so example.0x1 fails rather than
  // staying a domain.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Compares exact spellings; %2e is accepted in either case.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Lower-cases the text, then matches .., .%2e, %2e. and %2e%2e. The size bounds reject longer text
// before it is copied.
bool double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL: '\' is a separator too, dot segments resolved.
std::string parse_special_path(std::string_view input) {
  // Each segment ends at / or \, and an empty input becomes the single segment "". Example:
  // a/b/../c gives /a/c, and a/./b gives /a/b. a/.. gives /, because a final dot segment leaves an
  // empty last segment and so a trailing slash.
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = input.find_first_of("/\\", start);
    bool last = end == std::string_view::npos;
    std::string_view segment = input.substr(start, last ? std::string_view::npos : end - start);
    if (double_dot(segment)) {
      // A .. at the root is ignored rather than refused.
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      encode_into(encoded, segment, EncodeSet::Path);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return path.empty() ? "/" : path;
}

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

// Returns the explicit port, else the scheme's default, else 0.
std::uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme).value_or(0); }

// Only schemes with a default port have an origin, so file and non-special URLs yield nullopt, as
// does a URL without a host. The port appears only when parse_url kept it, which is when it
// differs from the default.
std::optional<std::string> Url::origin() const {
  if (!host || !default_port(scheme)) return std::nullopt;
  std::string out = scheme + "://" + *host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // A password alone still writes the @, with an empty username before the colon.
    if (!username.empty() || password) {
      out += username;
      if (password) out += ":" + *password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Parses absolute URLs only: text without a scheme is refused, and so are file URLs.
std::expected<Url, std::string> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  Url url;
  std::size_t p = 0;
  // A scheme must start with a letter and end at the first colon; its letters are lower-cased.
  if (input.empty() || !is_alpha(input[0])) return std::unexpected("relative URL without a base");
  while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' || input[p] == '-' ||
                              input[p] == '.')) {
    url.scheme += lower(input[p++]);
  }
  if (p == input.size() || input[p] != ':') return std::unexpected("relative URL without a base");
  ++p;
  std::string_view rest = std::string_view(input).substr(p);

  // Fragment, then query, split off the end.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment.emplace();
    encode_into(*url.fragment, rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  bool special = url.is_special();
  auto split_query = [&](std::string_view& part) {
    if (auto q = part.find('?'); q != std::string_view::npos) {
      url.query.emplace();
      encode_into(*url.query, part.substr(q + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
      part = part.substr(0, q);
    }
  };

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  // Special schemes always have an authority; other schemes have one only when the rest starts
  // with //.
  bool has_authority = special ? url.scheme != "file" : rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  if (url.scheme == "file") return std::unexpected("unsupported scheme");
  // Without an authority, the rest becomes an opaque path that is only C0-encoded. A query is
  // still split off, and the host is never set.
  if (!has_authority) {
    split_query(rest);
    url.path.clear();
    encode_into(url.path, rest, EncodeSet::C0);
    return url;
  }
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  std::size_t auth_end = 0;
  while (auth_end < rest.size() && !is_slash(rest[auth_end]) && rest[auth_end] != '?') ++auth_end;
  std::string_view authority = rest.substr(0, auth_end);
  rest = rest.substr(auth_end);
  split_query(rest);

  // The last @ splits the credentials from the host, so an earlier @ stays in the userinfo and is
  // encoded there. The first colon splits the username from the password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    encode_into(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      url.password.emplace();
      encode_into(*url.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
      // An empty password after a colon is dropped, so user:@h serialises as user@h.
      if (url.password->empty()) url.password.reset();
    }
  }
  std::string_view host_text = authority;
  std::size_t bracket_end = authority.rfind(']');
  std::size_t colon = authority.rfind(':');
  // A colon counts as a port separator only after any closing bracket, so the colons of an IPv6
  // address are not taken. An empty port, as in h:, is accepted and ignored.
  if (colon != std::string_view::npos && (bracket_end == std::string_view::npos || colon > bracket_end)) {
    host_text = authority.substr(0, colon);
    std::string_view port_text = authority.substr(colon + 1);
    if (!port_text.empty()) {
      if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return std::unexpected("invalid port number");
      std::uint64_t port = 0;
      for (char c : port_text) {
        port = port * 10 + (c - '0');
        // The bound is checked after each digit, so a long run of digits cannot overflow.
        if (port > 65535) return std::unexpected("invalid port number");
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  // An empty host is allowed only for a non-special URL with no credentials and no port.
  if (host_text.empty()) {
    if (special) return std::unexpected("empty host");
    if (!url.username.empty() || url.password || url.port) return std::unexpected("empty host");
  }
  auto host = parse_host(host_text, special);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (special) {
    // rest starts with the path's first separator, which is skipped. With no path, the result is
    // "/".
    url.path = parse_special_path(rest.empty() ? std::string_view() : rest.substr(1));
  } else {
    // A non-special path keeps its dot segments and backslashes as written.
    encode_into(url.path, rest, EncodeSet::Path);
  }
  return url;
}

// Keeps letters, digits and * - . _, turns a space into +, and writes everything else as %XX.
// Example: a b&c gives a+b%26c.
std::string form_urlencode(std::string_view value) {
  std::string out;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Joins the pairs with & in the given order; duplicate names are kept.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += form_urlencode(name) + "=" + form_urlencode(value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urldecode_pairs(std::string_view text) {
  // + becomes a space before percent-decoding, so %2B still yields a literal +.
  auto decode = [](std::string_view piece) {
    std::string spaced(piece);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return to_utf8_lossy(percent_decode(spaced));
  };
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pieces, as between && or after a trailing &, are skipped. A piece without = gives an
    // empty value.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decode(piece), "");
    } else {
      out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

// Rejects ids that are empty or would read as a dot segment. Everything outside A-Z a-z 0-9 - . _
// ~ is percent-encoded, so a / in an id becomes %2F and cannot add a segment.
std::expected<std::string, ApiError> path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return std::unexpected(ApiError::other("réponse sans id"));
  std::string out;
  for (char ch : id) {
    if (is_alpha(ch) || is_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
    }
  }
  return out;
}

}  // namespace vorlix::api
